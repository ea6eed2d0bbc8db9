# What the Linux cross builds share; linux-arm64.cmake and linux-armhf.cmake name the target
# (DRAVIK_CROSS_TRIPLET, DRAVIK_CROSS_EMULATOR, DRAVIK_DEBIAN_ARCH) and include this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DRAVIK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DRAVIK_CROSS_TRIPLET}-g++)

# Libraries come from the cross toolchain's folder and the target's multiarch folders
# (/usr/lib/<triplet>); package files such as nlohmann-json's, which describe headers only, from
# the build host. Programs run on the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVIK_CROSS_TRIPLET} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${DRAVIK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's programs run on the build host under qemu-user, with the target's loader and
# libraries from its multiarch folders (scripts/build-cross installs them). Not with the cross
# toolchain's copies through qemu's -L: there the first thread a program starts never runs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVIK_CROSS_EMULATOR})
