# Cross build for 64-bit little-endian MIPS (Debian mips64el), run under qemu-user:
#   cmake -S . -B build-mips64el --toolchain cmake/mips64el.cmake
set(tend_cross_arch mips64el)
set(tend_cross_triplet mips64el-linux-gnuabi64)
set(tend_cross_multiarch mips64el-linux-gnuabi64)
set(tend_cross_processor mips64)
set(tend_cross_qemu qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
