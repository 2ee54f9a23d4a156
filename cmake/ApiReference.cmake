# Builds the API reference with Doxygen; run by the docs target and the ApiReference test:
#   cmake -DSOURCE_DIR=src -DOUTPUT_DIR=out -DDOXYGEN=doxygen -DPERL=perl -DPROJECT_VERSION=0.1.0
#         -P cmake/ApiReference.cmake
# The public headers are every header of interfaces/, every header of CaptureUtil/ that marks
# an entry point QUOLIN_EXPORT, and every header of the tree that those include. They are
# found anew at each run, so that the reference follows a header that moves or appears.
# Fails when Doxygen warns (see cmake/Doxyfile.in for what it warns about).
cmake_minimum_required(VERSION 3.21)
file(GLOB_RECURSE interfaceHeaders RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/interfaces/*.h)
file(GLOB_RECURSE pluginHeaders RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/CaptureUtil/*.h)
set(pending ${interfaceHeaders})
foreach(header ${pluginHeaders})
  file(STRINGS ${SOURCE_DIR}/${header} exports REGEX "QUOLIN_EXPORT")
  if(exports)
    list(APPEND pending ${header})
  endif()
endforeach()

set(public "")
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST public OR NOT EXISTS ${SOURCE_DIR}/${header})
    continue()
  endif()
  list(APPEND public ${header})
  file(STRINGS ${SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()
list(SORT public)

set(DOCS_INPUT "")
foreach(header ${public})
  string(APPEND DOCS_INPUT " \\\n                         \"${SOURCE_DIR}/${header}\"")
endforeach()
string(APPEND DOCS_INPUT " \\\n                         \"${SOURCE_DIR}/docs/mainpage.md\"")

file(REMOVE_RECURSE ${OUTPUT_DIR}/html)
file(MAKE_DIRECTORY ${OUTPUT_DIR})
configure_file(${SOURCE_DIR}/cmake/Doxyfile.in ${OUTPUT_DIR}/Doxyfile @ONLY)
execute_process(COMMAND ${DOXYGEN} ${OUTPUT_DIR}/Doxyfile WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The API reference has warnings (above); it is in ${OUTPUT_DIR}/html")
endif()
list(LENGTH public count)
message(STATUS "API reference of ${count} headers: ${OUTPUT_DIR}/html/index.html")
