# Cross build for 32-bit little-endian MIPS (Debian mipsel), run under qemu-user:
#   cmake -S . -B build-mipsel --toolchain cmake/mipsel.cmake
set(tend_cross_arch mipsel)
set(tend_cross_triplet mipsel-linux-gnu)
set(tend_cross_multiarch mipsel-linux-gnu)
set(tend_cross_processor mips)
set(tend_cross_qemu qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
