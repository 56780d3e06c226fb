# Cross-builds the Windows product (64-bit) on Debian with MinGW-w64's posix-thread compilers.
# Tests and other built programs run under Wine: ctest, and gtest's test discovery, start them
# through CMAKE_CROSSCOMPILING_EMULATOR, in a Wine prefix of this build folder's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MERVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MERVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MERVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MERVO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MERVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 keeps its loader out of PATH.
find_program(MERVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(MERVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${MERVO_WINEPREFIX} WINEDEBUG=-all ${MERVO_WINE})
