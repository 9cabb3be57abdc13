# Shared part of the cross toolchain files: Debian's multiarch cross
# compiler for LW_CROSS_TRIPLET, the libraries installed as :<arch> in
# /usr/lib/<triplet> (scripts/install-deps.sh --cross), and the tests run under
# qemu-user. Include it after setting LW_CROSS_TRIPLET and LW_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${LW_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LW_CROSS_TRIPLET}-g++)

# Multiarch keeps the target's libraries beside the host's, under
# /usr/lib/<triplet>, and its CMake packages under /usr/lib/<triplet>/cmake;
# the cross libc lives in /usr/<triplet>. Programs (python3, openssl, esbuild)
# are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${LW_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${LW_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files only (Debian has no <triplet>-pkg-config
# without the target's pkgconf package).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${LW_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and a build step that runs a program just built) starts target
# programs under qemu-user. The loader and libc they run with are the
# multiarch ones (libc6:<arch>, installed with the libraries), found through
# the root: those in /usr/<triplet> are the cross compiler's link-time copies,
# whose version need not match the multiarch libc (2.36-8 against a security
# update), and a program started with that loader and the other's libc
# crashes at its first thread. qemu-user does not follow an exec into another
# program of the target: LW_EMULATOR names the emulator, so that a test that
# starts a helper program of its own starts it through it, and skips what
# the emulator cannot do (tests/support: test_support::emulator()).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env LW_EMULATOR=${LW_CROSS_QEMU} QEMU_LD_PREFIX=/ ${LW_CROSS_QEMU})
