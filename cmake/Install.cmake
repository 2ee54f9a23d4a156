# Install rules, the exported CMake package (find_package(CaptureUtil)) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS QuolinPlatform CaptureUtil CaptureInterfaces
  EXPORT CaptureUtilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/CaptureUtil)

# Only the public headers (cmake/PublicHeaders.cmake), in the tree's layout under
# include/CaptureUtil/; found when the install runs, so that they follow the sources.
function(capture_install_public_headers)
  install(CODE "
    include(\"${PROJECT_SOURCE_DIR}/cmake/PublicHeaders.cmake\")
    capture_public_headers(\"${PROJECT_SOURCE_DIR}\" headers ${ARGN})
    foreach(header \${headers})
      get_filename_component(folder \${header} DIRECTORY)
      file(INSTALL \"${PROJECT_SOURCE_DIR}/\${header}\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/CaptureUtil/\${folder}\")
    endforeach()")
endfunction()
capture_install_public_headers()

# A static library of the package that find_package gives when asked for by its component
# (cmake/CaptureUtilConfig.cmake.in): the library, its public headers (the set named by
# headerSet, cmake/PublicHeaders.cmake) and its targets file, <target>Targets.cmake.
function(capture_install_component target headerSet)
  install(TARGETS ${target}
    EXPORT ${target}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/CaptureUtil)
  capture_install_public_headers(${headerSet})
  install(EXPORT ${target}Targets
    NAMESPACE CaptureUtil::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)
endfunction()

# The API reference (cmake/Docs.cmake), made as the install runs, so that it is the one of the
# headers installed: share/doc/CaptureUtil/html/index.html.
if(CAPTUREUTIL_DOCS_COMMAND)
  set(docsCommand "")
  foreach(argument ${CAPTUREUTIL_DOCS_COMMAND} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/docs
          -P ${PROJECT_SOURCE_DIR}/cmake/ApiReference.cmake)
    string(APPEND docsCommand " \"${argument}\"")
  endforeach()
  install(CODE "
    execute_process(COMMAND ${docsCommand} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"The API reference could not be made\")
    endif()
    file(INSTALL \"${PROJECT_BINARY_DIR}/docs/html\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")")
else()
  install(CODE "message(STATUS \"The API reference is not installed: doxygen or perl is missing\")")
endif()

install(EXPORT CaptureUtilTargets
  NAMESPACE CaptureUtil::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)

# The reference back end, for hosts that want devices to capture: find_package(CaptureUtil
# COMPONENTS CaptureBackend) gives CaptureUtil::CaptureBackend, a static library with its
# headers under include/CaptureUtil/backend/. A static library's users link what it links
# privately, so the package's config finds those libraries again when the component is
# asked for: @CAPTUREUTIL_BACKEND_DEPENDENCIES@ below, made from the target's own links. The
# build's warning flags are no part of that and stay out of the package.
set(CAPTUREUTIL_BACKEND_DEPENDENCIES "")
if(TARGET CaptureBackend)
  set(dependencies "")
  # The same links, for its pkg-config file: modules it requires, libraries it links.
  set(pcRequires "")
  set(pcLibs "")
  get_target_property(backendLinks CaptureBackend INTERFACE_LINK_LIBRARIES)
  set(exportedLinks "")
  set(qtComponents "")
  foreach(link ${backendLinks})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" linked "${link}")
    if(linked STREQUAL "capture_warnings")
      set(link "$<BUILD_INTERFACE:${link}>")
    elseif(linked MATCHES "^PkgConfig::(.+)$")
      set(prefix ${CMAKE_MATCH_1})
      # FFmpeg's modules are found for every user of the package.
      if(NOT prefix STREQUAL "FFMPEG")
        if(NOT ${prefix}_MODULE_NAME)
          message(FATAL_ERROR "The back end links ${linked}, which is more than one pkg-config module: "
                              "cmake/Install.cmake cannot name it in the package's config")
        endif()
        list(APPEND dependencies "pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${${prefix}_MODULE_NAME})")
        list(APPEND pcRequires ${${prefix}_MODULE_NAME})
      endif()
    elseif(linked MATCHES "^Qt5::(.+)$")
      list(APPEND qtComponents ${CMAKE_MATCH_1})
      list(APPEND pcRequires Qt5${CMAKE_MATCH_1})
    elseif(linked STREQUAL "Threads::Threads")
      list(APPEND pcLibs -pthread)
    elseif(linked MATCHES "^Boost::(thread|chrono|system)$")
      list(APPEND pcLibs -lboost_${CMAKE_MATCH_1})
    elseif(NOT linked MATCHES "^(glog::glog|Boost::headers)$"
           AND NOT linked MATCHES "^(CaptureUtil|CaptureInterfaces|QuolinPlatform)$")
      message(FATAL_ERROR "The back end links ${linked}, which the package's config does not find: "
                          "cmake/Install.cmake has to learn it")
    endif()
    list(APPEND exportedLinks "${link}")
  endforeach()
  if(qtComponents)
    list(REMOVE_DUPLICATES qtComponents)
    list(APPEND dependencies "find_dependency(Qt5 COMPONENTS ${qtComponents})")
  endif()
  list(JOIN dependencies "\n  " CAPTUREUTIL_BACKEND_DEPENDENCIES)
  list(REMOVE_DUPLICATES pcRequires)
  list(JOIN pcRequires " " CAPTUREUTIL_BACKEND_PC_REQUIRES)
  list(REMOVE_DUPLICATES pcLibs)
  list(JOIN pcLibs " " CAPTUREUTIL_BACKEND_PC_LIBS)
  set_property(TARGET CaptureBackend PROPERTY INTERFACE_LINK_LIBRARIES "${exportedLinks}")

  capture_install_component(CaptureBackend BACKEND)
endif()

# The host-support library, for hosts that want it: find_package(CaptureUtil COMPONENTS
# HostSupport) gives CaptureUtil::HostSupport, a static library with its headers under
# include/CaptureUtil/hostsupport/. It needs Qt5 Core, which the package finds anyway.
capture_install_component(CaptureHostSupport HOSTSUPPORT)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CaptureUtilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CaptureUtilConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)
# Before 1.0 each minor version is one of its own (CaptureUtil/Version.h): a request for 0.1
# takes 0.1.x only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CaptureUtilConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES ${PROJECT_BINARY_DIR}/CaptureUtilConfig.cmake ${PROJECT_BINARY_DIR}/CaptureUtilConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureUtil)

file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
# Programs built with pkg-config find the libraries where they are installed, unless that is
# where the system looks anyway.
set(PC_RPATH " -Wl,-rpath,\${libdir}")
if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(PC_RPATH "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/CaptureUtil.pc.in ${PROJECT_BINARY_DIR}/CaptureUtil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/CaptureUtil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET CaptureBackend)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/CaptureBackend.pc.in ${PROJECT_BINARY_DIR}/CaptureBackend.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/CaptureBackend.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/CaptureHostSupport.pc.in ${PROJECT_BINARY_DIR}/CaptureHostSupport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/CaptureHostSupport.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
