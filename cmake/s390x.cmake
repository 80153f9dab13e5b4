# Cross build for 64-bit IBM Z, big-endian (Debian s390x), run under qemu-user:
#   cmake -S . -B build-s390x --toolchain cmake/s390x.cmake
set(tend_cross_arch s390x)
set(tend_cross_triplet s390x-linux-gnu)
set(tend_cross_multiarch s390x-linux-gnu)
set(tend_cross_processor s390x)
set(tend_cross_qemu qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
