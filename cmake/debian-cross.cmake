# Shared part of the cross toolchains: Debian's cross compiler for one
# architecture, the libraries of that architecture installed through multiarch,
# and qemu-user to run what the build makes.
# The including file sets tend_cross_triplet (the GNU triplet of the compiler),
# tend_cross_multiarch (the directory name under /usr/lib), tend_cross_processor
# and tend_cross_qemu (the qemu-user program for that architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tend_cross_processor})
set(CMAKE_C_COMPILER ${tend_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tend_cross_triplet}-g++)
# Libraries and CMake packages of the target (libutf8proc-dev:ARCH,
# libgtest-dev:ARCH) sit in /usr/lib/<multiarch>; naming it keeps CMake from
# settling for the build machine's copies in the same prefix.
set(CMAKE_LIBRARY_ARCHITECTURE ${tend_cross_multiarch})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The kernel may have no binfmt_misc entry for the target (a container rarely
# does), so CTest and gtest_discover_tests call the emulator themselves. The
# test binaries are static (see tend_unit_test), so the emulator needs no
# sysroot. -E tells a test that it runs under qemu-user, for the few kernel
# interfaces the emulator does not carry.
find_program(tend_cross_qemu_path ${tend_cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${tend_cross_qemu_path} -E TEND_QEMU_USER=${tend_cross_qemu})
