# Installs the headers and the CMake package kelvane: find_package(kelvane 0.1 CONFIG REQUIRED), then
# link kelvane::kelvane.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/version_file.cmake)

set(kelvane_package_dir ${CMAKE_INSTALL_DATADIR}/cmake/kelvane)
target_include_directories(kelvane_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kelvane_headers EXPORT kelvane-targets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/include/kelvane/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvane)
# pkg-config: `pkg-config --cflags kelvane` gives the include path and -ffp-contract=off. Header-only, so
# it goes to the architecture-independent folder that pkg-config searches.
# The prefix is found from the file's own place, so that `cmake --install --prefix` anywhere holds.
if(IS_ABSOLUTE ${CMAKE_INSTALL_DATADIR})
  set(kelvane_pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH kelvane_pc_up /root/${CMAKE_INSTALL_DATADIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" kelvane_pc_up "${kelvane_pc_up}")
  set(kelvane_pc_prefix "\${pcfiledir}/${kelvane_pc_up}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(kelvane_pc_includedir ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(kelvane_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvane.pc.in ${PROJECT_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvane.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)
install(EXPORT kelvane-targets NAMESPACE kelvane:: DESTINATION ${kelvane_package_dir})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvane)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvane-config.cmake.in
                              ${PROJECT_BINARY_DIR}/kelvane-config.cmake INSTALL_DESTINATION ${kelvane_package_dir})
kelvane_write_version_file(${PROJECT_BINARY_DIR}/kelvane-config-version.cmake)
install(FILES ${PROJECT_BINARY_DIR}/kelvane-config.cmake ${PROJECT_BINARY_DIR}/kelvane-config-version.cmake
        DESTINATION ${kelvane_package_dir})
