# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex exist). Programs link the C and C++ runtimes
# statically and run under Wine without any DLL beside them.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake -DLUMVALE_CORE_ONLY=ON
#
# LUMVALE_MINGW_PREFIX: extra install prefixes of cross-built libraries
# (GoogleTest for the tests). LUMVALE_WINEPREFIX: the Wine prefix the tests
# run in; by default one inside the build folder, so nothing touches ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

set(LUMVALE_MINGW_PREFIX "" CACHE PATH "Install prefixes of cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${LUMVALE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later APIs (PROC_THREAD_ATTRIBUTE_HANDLE_LIST, app user model id).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# -O2 for Release: GCC 12's -O3 inlines std::string into false -Wrestrict
# warnings (an error here), and the program gains nothing from it.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
# Release programs ship without symbols (the static program halves in size).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")

# ctest and gtest_discover_tests start the test programs through Wine
# (wine-run.sh: the output through files).
set(LUMVALE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for running the tests")
find_program(LUMVALE_WINE NAMES wine wine64)
if(LUMVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${LUMVALE_WINEPREFIX} WINEARCH=win64 WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" bash ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${LUMVALE_WINE})
endif()
