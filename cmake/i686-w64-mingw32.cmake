# Cross-compiling for 32-bit Windows with MinGW-w64 (the POSIX-threads
# compilers, whose C++ run time has std::thread). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# The cross libraries: the compiler's own and those built locally for it
# (GoogleTest, see scripts/win32-deps).
if(DEFINED ENV{VORN_WIN32_PREFIX})
  set(VORN_WIN32_PREFIX $ENV{VORN_WIN32_PREFIX} CACHE PATH "Where locally built Win32 libraries are installed")
else()
  set(VORN_WIN32_PREFIX /usr/local/${triple} CACHE PATH "Where locally built Win32 libraries are installed")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${VORN_WIN32_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The run time and libstdc++ are linked in, so the programs and the tests
# need no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the tests (and lists them when they are built).
find_program(VORN_WINE wine)
if(VORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_WINE})
endif()
