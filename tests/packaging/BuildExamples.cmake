# Builds the example hosts (examples/*) against the installed package, warning-free, each with
# find_package and with pkg-config alone (in C++20), into WORK_DIR/cmake/NAME/NAME and
# WORK_DIR/pkgconfig/NAME, for ExampleHostTests to run.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
unset(ENV{LD_LIBRARY_PATH})
pkg_config_flags("CaptureHostSupport CaptureBackend" flags)
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
foreach(example record-pause watch-devices)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/${example} -B ${WORK_DIR}/cmake/${example} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${PREFIX} "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake/${example})
  run(c++ -std=c++20 -Wall -Wextra -Werror ${SOURCE_DIR}/${example}/main.cpp -o ${WORK_DIR}/pkgconfig/${example} ${flags})
endforeach()
