# Cross build for Debian's arm64 (AArch64).
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LW_CROSS_TRIPLET aarch64-linux-gnu)
set(LW_CROSS_QEMU qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake")
