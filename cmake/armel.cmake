# Cross build for 32-bit ARM with software floating point, ARMv5 up (Debian armel), run
# under qemu-user:
#   cmake -S . -B build-armel --toolchain cmake/armel.cmake
set(tend_cross_arch armel)
set(tend_cross_triplet arm-linux-gnueabi)
set(tend_cross_multiarch arm-linux-gnueabi)
set(tend_cross_processor arm)
set(tend_cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
