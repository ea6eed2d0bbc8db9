# Cross build for 64-bit ARM Linux (Debian's arm64) with Debian's cross toolchain
# (crossbuild-essential-arm64), tested under qemu-user:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake
#
# scripts/build-cross arm64 installs what is missing and does this.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DRAVIK_CROSS_TRIPLET aarch64-linux-gnu)
set(DRAVIK_CROSS_EMULATOR qemu-aarch64)
set(DRAVIK_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
