# Install rules, the exported CMake package (find_package(CaptureUtil)) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS QuolinPlatform CaptureUtil CaptureInterfaces
  EXPORT CaptureUtilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/CaptureUtil)

foreach(dir platform interfaces CaptureUtil)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/CaptureUtil/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT CaptureUtilTargets
  NAMESPACE CaptureUtil::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CaptureUtilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CaptureUtilConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CaptureUtilConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CaptureUtilConfig.cmake ${PROJECT_BINARY_DIR}/CaptureUtilConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)

file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CaptureUtil.pc.in ${PROJECT_BINARY_DIR}/CaptureUtil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/CaptureUtil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
