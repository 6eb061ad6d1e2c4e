# What `cmake --install` lays out.
#
# Windows, what a user downloads: the plug-in, a short README and the licence,
# side by side (component "plugin"; no import library, headers, tests or tools).
#
#   cmake --install build/windows --prefix dist --component plugin --strip   (a folder)
#   cmake --build build/windows --target package                            (a ZIP, stripped)
#
# Linux, the tools and the plug-in they load:
#
#   cmake --install build/default --prefix PREFIX
#
#   PREFIX/bin/mmc-decode, PREFIX/bin/mmc-synth                    (component "tools")
#   PREFIX/lib/mmc-sd-decoder/mmc_plugin.so                        (component "plugin")
#   PREFIX/share/doc/mmc-sd-decoder/LICENSE, README.md
#   PREFIX/share/doc/mmc-sd-decoder/mmc-decode.md, mmc-synth.md        (component "tools": the tools' READMEs)
#
# mmc-decode finds the plug-in by its path relative to its own directory
# (tools/decode/CMakeLists.txt), so the tree works wherever it is installed
# or moved to.
if(WIN32)
  install(TARGETS mmc_plugin
    RUNTIME DESTINATION . COMPONENT plugin
    LIBRARY DESTINATION . COMPONENT plugin)
  install(FILES packaging/README.txt DESTINATION . COMPONENT plugin)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT plugin)
  set(mmc_package_system win64)
  set(mmc_components plugin)
else()
  install(TARGETS mmc_plugin LIBRARY DESTINATION ${MMC_PLUGIN_INSTALL_DIR} COMPONENT plugin)
  install(FILES LICENSE README.md DESTINATION ${MMC_DOC_INSTALL_DIR} COMPONENT plugin)
  set(mmc_components plugin)
  foreach(tool mmc-decode mmc-synth)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
      set(mmc_components plugin tools)
    endif()
  endforeach()
  # Each tool's README, where its --help points.
  if(TARGET mmc-decode)
    install(FILES tools/decode/README.md DESTINATION ${MMC_DOC_INSTALL_DIR} RENAME mmc-decode.md COMPONENT tools)
  endif()
  if(TARGET mmc-synth)
    install(FILES tools/synth/README.md DESTINATION ${MMC_DOC_INSTALL_DIR} RENAME mmc-synth.md COMPONENT tools)
  endif()
  set(mmc_package_system ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mmc-sd-decoder)
set(CPACK_PACKAGE_VENDOR "mmc-sd-decoder developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MultiMediaCard / SD-card bus decoder plug-in (1-bit mode)")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${mmc_package_system})
set(CPACK_COMPONENTS_ALL ${mmc_components})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
