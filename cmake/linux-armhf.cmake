# Cross build for 32-bit ARM Linux with the hardware floating point (Debian's armhf) with Debian's
# cross toolchain (crossbuild-essential-armhf), tested under qemu-user:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
#
# scripts/build-cross armhf installs what is missing and does this.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DRAVIK_CROSS_TRIPLET arm-linux-gnueabihf)
set(DRAVIK_CROSS_EMULATOR qemu-arm)
set(DRAVIK_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
