# Read by cpack before it makes a package. The .deb's C library entry comes from dpkg-shlibdeps,
# which reads the versions that the binaries need: without it the package is not made at all,
# rather than made with a guessed entry.
# The policy is set for this file alone: a file included by another that sets policies for both
# draws a warning from CMake (cross builds include it from their own target file).
cmake_policy(PUSH)
cmake_policy(SET CMP0109 NEW)  # a tool is a file that may be run, as cpack itself finds it
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(DRAVIK_CPACK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DRAVIK_CPACK_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is not installed, and the package's Depends need it: "
                        "install dpkg-dev (scripts/install-deps does)")
  endif()
endif()
cmake_policy(POP)
