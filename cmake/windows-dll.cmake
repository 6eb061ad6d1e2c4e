# The Windows DLL as a user gets it: a VERSIONINFO resource with the
# project's version, and the same bytes from every clean build of the same
# sources, wherever they and the build directory are (no link timestamp, no
# build paths). scripts/check-dll-tables checks the one, scripts/test-windows
# the other.
enable_language(RC)

# The copyright line is the licence's own, so that the two cannot disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE MMC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT MMC_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no Copyright line for the DLL's version resource")
endif()
set(MMC_AUTHORS "the MMC/SD decoder authors")
set(MMC_COPYRIGHT "${MMC_COPYRIGHT}; MIT License")
set(MMC_PRODUCT_NAME "MMC/SD bus decoder")
set(MMC_DLL_DESCRIPTION "MultiMediaCard / SD-card bus decoder plug-in (1-bit mode)")
set(words ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
list(TRANSFORM words REPLACE "^$" "0")
list(LENGTH words n)
while(n LESS 4)
  list(APPEND words 0)
  math(EXPR n "${n} + 1")
endwhile()
string(JOIN "," MMC_VERSION_WORDS ${words})
configure_file(${PROJECT_SOURCE_DIR}/packaging/mmc_plugin.rc.in ${PROJECT_BINARY_DIR}/mmc_plugin.rc @ONLY)

# Compiled on its own: the plug-in's compile options (warnings, -fno-rtti)
# are no resource compiler's.
add_library(mmc_plugin_version OBJECT ${PROJECT_BINARY_DIR}/mmc_plugin.rc)
target_sources(mmc_plugin PRIVATE $<TARGET_OBJECTS:mmc_plugin_version>)

# No build paths in anything the compiler writes down, no time in the PE
# header.
target_compile_options(mmc_plugin PRIVATE
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
target_link_options(mmc_plugin PRIVATE -Wl,--no-insert-timestamp)
