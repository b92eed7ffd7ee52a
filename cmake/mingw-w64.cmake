# Cross-compiling for 64-bit Windows with mingw-w64; the programs and tests
# run under wine. Everything is linked statically, so a program needs no DLL
# beside it: under wine a missing DLL ends a program without a word.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)  # GoogleTest asks for C too
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The link stamps no time into a program: two builds of one commit give the
# same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Every built program that CMake or CTest runs goes through wine: the test
# discovery, the tests and the demo. The wine prefix lies in the build tree,
# and wine is kept from writing anything outside it (menu entries, file
# associations) and from installing its .NET and HTML engines into it. A
# build without tests (the release zip) needs no wine.
find_program(FIDOMAIL_WINE NAMES wine wine64)
if(FIDOMAIL_WINE)
  set(FIDOMAIL_WINE_ENVIRONMENT
      WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
      WINEDEBUG=-all
      WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${FIDOMAIL_WINE_ENVIRONMENT}
                                    ${FIDOMAIL_WINE})
endif()
