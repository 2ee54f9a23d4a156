# Builds the API reference with Doxygen; run by the docs target and the ApiReference test:
#   cmake -DSOURCE_DIR=src -DOUTPUT_DIR=out -DDOXYGEN=doxygen -DPERL=perl -DPROJECT_VERSION=0.1.0
#         -P cmake/ApiReference.cmake
# The public headers are those the package installs (cmake/PublicHeaders.cmake), the back
# end's among them; they are found anew at each run, so that the reference follows a header
# that moves or appears. Fails when Doxygen warns (see cmake/Doxyfile.in for what it warns
# about).
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/PublicHeaders.cmake)
capture_public_headers(${SOURCE_DIR} public)
capture_public_headers(${SOURCE_DIR} backendPublic BACKEND)
capture_public_headers(${SOURCE_DIR} hostSupportPublic HOSTSUPPORT)
list(APPEND public ${backendPublic} ${hostSupportPublic})

set(DOCS_INPUT "")
foreach(header ${public})
  string(APPEND DOCS_INPUT " \\\n                         \"${SOURCE_DIR}/${header}\"")
endforeach()
foreach(page mainpage.md host-guide.md)
  string(APPEND DOCS_INPUT " \\\n                         \"${SOURCE_DIR}/docs/${page}\"")
endforeach()

file(REMOVE_RECURSE ${OUTPUT_DIR}/html)
file(MAKE_DIRECTORY ${OUTPUT_DIR})
configure_file(${SOURCE_DIR}/cmake/Doxyfile.in ${OUTPUT_DIR}/Doxyfile @ONLY)
execute_process(COMMAND ${DOXYGEN} ${OUTPUT_DIR}/Doxyfile WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The API reference has warnings (above); it is in ${OUTPUT_DIR}/html")
endif()
list(LENGTH public count)
message(STATUS "API reference of ${count} headers: ${OUTPUT_DIR}/html/index.html")
