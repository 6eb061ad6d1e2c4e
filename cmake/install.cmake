# What a user downloads: the plug-in and a short README, side by side.
#
#   cmake --install build/windows --prefix dist --strip    (a folder)
#   cmake --build build/windows --target package           (a ZIP, stripped)
#
# Only the plug-in is installed: no import library, headers, tests or tools.
install(TARGETS mmc_plugin
  RUNTIME DESTINATION . COMPONENT plugin
  LIBRARY DESTINATION . COMPONENT plugin)
install(FILES packaging/README.txt DESTINATION . COMPONENT plugin)

if(WIN32)
  set(mmc_package_system win64)
else()
  set(mmc_package_system ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mmc-sd-decoder)
set(CPACK_PACKAGE_VENDOR "mmc-sd-decoder developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MultiMediaCard / SD-card bus decoder plug-in (1-bit mode)")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${mmc_package_system})
set(CPACK_COMPONENTS_ALL plugin)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
