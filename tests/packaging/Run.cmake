# run(command...): runs a command; fails the test with its output when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# pkg_config_flags(modules outVar): the compiler and linker flags of modules (one name, or
# several in one string), as a list, from the pkg-config files of the installed package
# (PREFIX); fails the test without them.
function(pkg_config_flags modules outVar)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  separate_arguments(names UNIX_COMMAND "${modules}")
  execute_process(COMMAND pkg-config --cflags --libs ${names} OUTPUT_VARIABLE flags RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${modules}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${outVar} ${flags} PARENT_SCOPE)
endfunction()
