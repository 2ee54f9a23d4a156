# Installs the build into a fresh prefix, for the tests of the installed package; with
# WITH_REFERENCE, the API reference and its host guide are installed with it.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)
file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
if(WITH_REFERENCE)
  foreach(page index.html host-guide.html)
    if(NOT EXISTS ${PREFIX}/share/doc/CaptureUtil/html/${page})
      message(FATAL_ERROR "the installed API reference has no ${page}")
    endif()
  endforeach()
endif()
