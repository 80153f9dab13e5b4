# Shared part of the cross toolchains: Debian's cross compiler for one
# architecture, that architecture's builds of the libraries we link, and
# qemu-user to run what the build makes.
# The including file sets tend_cross_arch (the Debian architecture),
# tend_cross_triplet (the GNU triplet of the compiler), tend_cross_multiarch
# (the directory name under /usr/lib), tend_cross_processor and tend_cross_qemu
# (the qemu-user program for that architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tend_cross_processor})
set(CMAKE_C_COMPILER ${tend_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tend_cross_triplet}-g++)

# The target's libutf8proc-dev and libgtest-dev, unpacked by tools/deps rather
# than installed beside ours: multiarch would install the target's libc6 with
# them, which must be the very version of ours, and Debian's security archive
# updates it on some architectures only. The static link needs nothing of
# those packages but their headers and archives. Searching only there keeps
# CMake from settling for the build machine's copies of the same files.
get_filename_component(tend_cross_libs ${CMAKE_CURRENT_LIST_DIR}/../build-cross-libs/${tend_cross_arch} ABSOLUTE)
if(NOT EXISTS ${tend_cross_libs}/.unpacked)
  message(FATAL_ERROR "The ${tend_cross_arch} builds of the libraries tend links are not in ${tend_cross_libs}: tools/deps ${tend_cross_arch} puts them there")
endif()
set(CMAKE_FIND_ROOT_PATH ${tend_cross_libs})
set(CMAKE_LIBRARY_ARCHITECTURE ${tend_cross_multiarch})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The kernel may have no binfmt_misc entry for the target (a container rarely
# does), so CTest and gtest_discover_tests call the emulator themselves. The
# test binaries are static (see tend_unit_test), so the emulator needs no
# sysroot. -E tells a test that it runs under qemu-user, for the few kernel
# interfaces the emulator does not carry.
find_program(tend_cross_qemu_path ${tend_cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${tend_cross_qemu_path} -E TEND_QEMU_USER=${tend_cross_qemu})
