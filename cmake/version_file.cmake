# kelvane_write_version_file(PATH): the version file that find_package(kelvane X.Y) consults.
function(kelvane_write_version_file path)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kelvane-config-version.cmake.in ${path} @ONLY)
endfunction()
