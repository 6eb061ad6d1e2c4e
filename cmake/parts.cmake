# Parts of the build that depend on libraries or folders a machine may lack.
#
# By default a part whose dependency is missing is left out with a warning,
# so that a partial set-up still builds the plug-in. With MMC_REQUIRE_ALL
# (the ci preset, and any configure under CI=true) a missing dependency is
# an error: CI must not pass by testing less.

# Reports that `part` cannot be built because of `reason`: a warning, or an
# error under MMC_REQUIRE_ALL.
function(mmc_part_missing part reason)
  if(MMC_REQUIRE_ALL)
    message(FATAL_ERROR "${part}: ${reason}. MMC_REQUIRE_ALL is on (the ci preset, or CI=true), so every "
                        "part must be built; scripts/install-deps installs what they need.")
  else()
    message(WARNING "${part}: ${reason}; not built (scripts/install-deps installs what it needs)")
  endif()
endfunction()

# add_subdirectory for a folder of the source tree that a trimmed copy may
# not have.
function(mmc_add_part dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  else()
    mmc_part_missing(${dir} "the folder is not in this source tree")
  endif()
endfunction()
