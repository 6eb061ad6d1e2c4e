# GoogleTest for every test program: the installed package where there is
# one (GTest::gtest_main). Where there is none - a cross build, whose
# sysroot has no GoogleTest - it is built here from its sources with the
# same toolchain: Debian's libgtest-dev puts them in /usr/src/googletest.
set(MMC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with this toolchain where no GoogleTest package is found")

find_package(GTest GLOBAL)
if(NOT GTest_FOUND AND NOT EXISTS ${MMC_GTEST_SOURCE_DIR}/CMakeLists.txt)
  # A machine set up for the demo alone (scripts/demo): the plug-in and the
  # tools build, the tests wait for libgtest-dev (scripts/install-deps).
  mmc_part_missing("the tests" "GoogleTest: no package for this toolchain, and no sources in ${MMC_GTEST_SOURCE_DIR}")
  set(MMC_BUILD_TESTS OFF)
  return()
endif()
if(NOT GTest_FOUND)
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
