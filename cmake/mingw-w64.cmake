# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++ 12, POSIX
# threads). The libraries come from the cache that scripts/windows-deps builds;
# its path arrives as QUORRIL_MINGW_PREFIX. Programs built here run under Wine
# (see WindowsDependencies.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORRIL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORRIL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORRIL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORRIL_MINGW_TRIPLET}-windres)

# ccache, where the machine has it, in front of the cross compilers (its
# folder of compiler links names only the native ones).
find_program(QUORRIL_CCACHE ccache)
if(QUORRIL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUORRIL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUORRIL_CCACHE})
endif()

# Passed on to try_compile projects, which see only the toolchain file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORRIL_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORRIL_MINGW_TRIPLET} ${QUORRIL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
