# Cross build for 32-bit ARM with hardware floating point (Debian armhf), run under qemu-user:
#   cmake -S . -B build-armhf --toolchain cmake/armhf.cmake
set(tend_cross_arch armhf)
set(tend_cross_triplet arm-linux-gnueabihf)
set(tend_cross_multiarch arm-linux-gnueabihf)
set(tend_cross_processor arm)
set(tend_cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
