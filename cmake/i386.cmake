# Cross build for 32-bit x86 (Debian i386), run under qemu-user:
#   cmake -S . -B build-i386 --toolchain cmake/i386.cmake
set(tend_cross_arch i386)
set(tend_cross_triplet i686-linux-gnu)
set(tend_cross_multiarch i386-linux-gnu)
set(tend_cross_processor i686)
set(tend_cross_qemu qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
