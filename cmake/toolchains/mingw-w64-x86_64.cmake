# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (x86_64-w64-mingw32).
#
#   cmake --preset windows          (uses this file)
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# The "posix" thread model is used: GoogleTest needs std::mutex, which the
# "win32" model of GCC 12 lacks. Everything is linked statically (-static), so
# libwinpthread, libgcc and libstdc++ end up inside the binaries and nothing
# but the system's own DLLs is imported. Programs built here run under Wine
# (wine64), which CMake uses as the emulator for tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MMC_MINGW_TRIPLET x86_64-w64-mingw32)

# Named explicitly: the plain names follow the alternatives system, whose
# default on Debian is the "win32" model.
find_program(MMC_MINGW_CC NAMES ${MMC_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(MMC_MINGW_CXX NAMES ${MMC_MINGW_TRIPLET}-g++-posix REQUIRED)
set(CMAKE_C_COMPILER ${MMC_MINGW_CC})
set(CMAKE_CXX_COMPILER ${MMC_MINGW_CXX})
set(CMAKE_RC_COMPILER ${MMC_MINGW_TRIPLET}-windres)
# `cmake --install ... --strip` and the ZIP package strip through this, so
# that two builds of the same sources give the same bytes.
set(CMAKE_STRIP ${CMAKE_CURRENT_LIST_DIR}/mingw-strip)

# Headers and libraries come from the mingw-w64 sysroot only; programs
# (code generators, the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MMC_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs of this build run under Wine. Debian's wine64 package puts
# its loader outside PATH (the "wine" wrapper package is optional).
find_program(MMC_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MMC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MMC_WINE})
endif()
