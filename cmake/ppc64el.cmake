# Cross build for 64-bit little-endian POWER (Debian ppc64el), run under qemu-user:
#   cmake -S . -B build-ppc64el --toolchain cmake/ppc64el.cmake
set(tend_cross_arch ppc64el)
set(tend_cross_triplet powerpc64le-linux-gnu)
set(tend_cross_multiarch powerpc64le-linux-gnu)
set(tend_cross_processor ppc64le)
set(tend_cross_qemu qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
