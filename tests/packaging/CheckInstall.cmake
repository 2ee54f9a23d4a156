# Builds a small Qt host against the installed package with find_package(CaptureUtil) and
# with pkg-config (in C++17 and in C++20: the package's flags keep the standard the build
# chose, and give what Qt needs), and runs each: found through the rpath the package gives,
# with no LD_LIBRARY_PATH.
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
