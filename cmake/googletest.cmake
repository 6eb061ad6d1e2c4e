# GoogleTest for every test program: the installed package where there is
# one (GTest::gtest_main). Where there is none - a cross build, whose
# sysroot has no GoogleTest - it is built here from its sources with the
# same toolchain: Debian's libgtest-dev puts them in /usr/src/googletest.
set(MMC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with this toolchain where no GoogleTest package is found")

find_package(GTest GLOBAL)
if(NOT GTest_FOUND)
  if(NOT EXISTS ${MMC_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest: no package for this toolchain, and no sources in MMC_GTEST_SOURCE_DIR "
                        "(${MMC_GTEST_SOURCE_DIR}); install libgtest-dev (scripts/install-deps) or turn "
                        "MMC_BUILD_TESTS off")
  endif()
  message(STATUS "GoogleTest: no package for this toolchain; building it from ${MMC_GTEST_SOURCE_DIR}")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MMC_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)
# Listing a test program's tests takes milliseconds; the build-time bound on
# it is a hang guard, generous so that no load (a sanitized build on two
# busy cores) trips it. CMake's default is 5 s.
set(MMC_GTEST_DISCOVERY_TIMEOUT 120)

# The tests of a GoogleTest program, each a test of its own, found with that
# hang guard. Every test program is registered through this.
function(mmc_discover_gtests target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${MMC_GTEST_DISCOVERY_TIMEOUT} ${ARGN})
endfunction()
