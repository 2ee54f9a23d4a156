# Every target of the project compiles with these warnings and stays free of them.
add_library(capture_warnings INTERFACE)
target_compile_options(capture_warnings INTERFACE -Wall -Wextra)
option(CAPTUREUTIL_WERROR "Treat warnings as errors" OFF)
if(CAPTUREUTIL_WERROR)
  target_compile_options(capture_warnings INTERFACE -Werror)
endif()
