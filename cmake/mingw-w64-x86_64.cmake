# Windows x86-64 from Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix), its programs run under
# Wine (wine64) in a prefix of the build's own: no display, no installer asked for, quiet.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ and threads run-times linked in, so that Wine needs no MinGW library beside a program.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(CALMCREST_WINE64 NAMES wine64 PATHS /usr/lib/wine)
find_program(CALMCREST_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine)
if(CALMCREST_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env -u DISPLAY -u WAYLAND_DISPLAY
      WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${CALMCREST_WINE64})
else()
  message(WARNING "no wine64 (Debian's wine64 package): the tests are built but not run")
endif()
