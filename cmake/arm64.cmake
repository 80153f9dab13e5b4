# Cross build for 64-bit ARM (Debian arm64), run under qemu-user:
#   cmake -S . -B build-arm64 --toolchain cmake/arm64.cmake
set(tend_cross_arch arm64)
set(tend_cross_triplet aarch64-linux-gnu)
set(tend_cross_multiarch aarch64-linux-gnu)
set(tend_cross_processor aarch64)
set(tend_cross_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
