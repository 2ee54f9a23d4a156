# Builds a small Qt host against the installed package with find_package(CaptureUtil) and
# with pkg-config (in C++17 and in C++20: the package's flags keep the standard the build
# chose, and give what Qt needs), and runs each: found through the rpath the package gives,
# with no LD_LIBRARY_PATH. find_package takes the versions that VERSION serves and no other.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
unset(ENV{LD_LIBRARY_PATH})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)

pkg_config_flags(CaptureUtil flags)
foreach(standard 17:201703L 20:202002L)
  string(REPLACE ":" ";" standard ${standard})
  list(GET standard 0 number)
  list(GET standard 1 value)
  set(program ${WORK_DIR}/consumer-pkgconfig-c++${number})
  run(c++ -std=c++${number} -DEXPECTED_CPLUSPLUS=${value} -Wall -Wextra -Werror ${SOURCE_DIR}/main.cpp
      -o ${program} ${flags})
  run(${program})
endforeach()

# Before 1.0 a minor version serves only requests for itself: 0.1 is not taken for 0.0 or 0.2.
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
math(EXPR nextMinor "${minor} + 1")
math(EXPR nextMajor "${major} + 1")
set(requests "${major}.${minor}:TRUE" "${major}.${nextMinor}:FALSE" "${nextMajor}.0:FALSE")
if(minor GREATER 0)
  math(EXPR earlierMinor "${minor} - 1")
  if(major EQUAL 0)
    list(APPEND requests "0.${earlierMinor}:FALSE")
  else()
    list(APPEND requests "${major}.${earlierMinor}:TRUE")
  endif()
endif()
foreach(request ${requests})
  string(REPLACE ":" ";" request ${request})
  list(GET request 0 wanted)
  list(GET request 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/version -B ${WORK_DIR}/version-${wanted}
                          -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX} -DWANTED=${wanted}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT out MATCHES "CaptureUtil ${wanted} found: ${expected}")
    message(FATAL_ERROR "find_package(CaptureUtil ${wanted}) against ${VERSION}: not '${expected}'\n${out}\n${err}")
  endif()
endforeach()
