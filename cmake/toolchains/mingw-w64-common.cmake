# Shared part of the MinGW-w64 toolchains; the including file sets
# CMAKE_SYSTEM_PROCESSOR and triple.  Tests run under Wine through ctest's
# cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${triple}-gcc-posix ${triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++-posix ${triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${triple}-windres)
find_program(RELGRAV_DLLTOOL NAMES ${triple}-dlltool REQUIRED)
find_program(RELGRAV_OBJDUMP NAMES ${triple}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC, C++ and thread runtimes go into every binary, so the DLL and the
# test programs need nothing beyond the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(RELGRAV_WINE NAMES wine)
if(RELGRAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RELGRAV_WINE})
endif()
