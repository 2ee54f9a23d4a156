# The API reference: `cmake --build --preset default --target docs` writes
# build/default/docs/html/index.html (Doxygen over the public headers; see
# cmake/ApiReference.cmake). Made only when doxygen and perl are found, and not part of `all`.
find_package(Doxygen QUIET)
find_package(Perl QUIET)
if(DOXYGEN_FOUND AND PERL_FOUND)
  # The command without its OUTPUT_DIR and -P; the ApiReference test runs it too.
  set(CAPTUREUTIL_DOCS_COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDOXYGEN=${DOXYGEN_EXECUTABLE}
      -DPERL=${PERL_EXECUTABLE} -DPROJECT_VERSION=${PROJECT_VERSION})
  add_custom_target(docs
    COMMAND ${CAPTUREUTIL_DOCS_COMMAND} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/docs
            -P ${PROJECT_SOURCE_DIR}/cmake/ApiReference.cmake
    COMMENT "API reference into ${PROJECT_BINARY_DIR}/docs/html"
    VERBATIM)
else()
  message(STATUS "No docs target: doxygen or perl is missing (scripts/install-deps.sh installs doxygen)")
endif()
