# Cross build for Windows 10/11 x64 with mingw-w64, posix threads variant (std::thread and
# std::mutex without extra code), tested under wine:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DRAVIK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DRAVIK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVIK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVIK_MINGW_TRIPLET}-windres)

# Headers and libraries come from the mingw-w64 sysroot only; programs run on the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVIK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps the 64-bit loader outside PATH; the wrapper `wine` picks it when no 32-bit one
# exists, but naming wine64 avoids its hint on every run.
find_program(DRAVIK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DRAVIK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVIK_WINE64})
endif()
