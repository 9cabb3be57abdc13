# Cross build for Debian's armhf (32-bit ARMv7, hard float): long, size_t,
# off_t and time_t are 32 bits there.
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LW_CROSS_TRIPLET arm-linux-gnueabihf)
set(LW_CROSS_QEMU qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake")
