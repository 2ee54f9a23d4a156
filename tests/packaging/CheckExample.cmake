# Builds examples/record-minimal against the installed package (find_package with the
# CaptureBackend component), warning-free, runs it, and checks its recording as any other:
# H.264 and AAC, about the 3 s it records, decoded without an error. A second run on the same
# name must leave the file as it is.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(file ${WORK_DIR}/take.mkv)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
run(${CMAKE_COMMAND} --build ${build})

execute_process(COMMAND ${build}/record-minimal ${file}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "(^|\n)test:pattern\t" OR NOT out MATCHES "\n${file}\n$")
  message(FATAL_ERROR "record-minimal failed (${result}) or did not list the devices and name its file:\n"
                      "${out}\n${err}")
endif()

execute_process(COMMAND ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 ${file}
  OUTPUT_VARIABLE streams RESULT_VARIABLE result)
string(REPLACE "\n" ";" streams "${streams}")
list(REMOVE_ITEM streams "")
list(SORT streams)
if(NOT result EQUAL 0 OR NOT streams STREQUAL "aac,audio;h264,video")
  message(FATAL_ERROR "${file} holds the streams '${streams}', not H.264 video and AAC audio")
endif()
execute_process(COMMAND ffprobe -v error -show_entries format=duration -of csv=p=0 ${file}
  OUTPUT_VARIABLE duration OUTPUT_STRIP_TRAILING_WHITESPACE)
# The example stops after 3 s of wall time; a loaded machine may lose the last queued frames.
if(NOT duration GREATER 2.0 OR NOT duration LESS 4.0)
  message(FATAL_ERROR "${file} lasts '${duration}' s, not about 3 s")
endif()
execute_process(COMMAND ffmpeg -nostdin -v error -i ${file} -f null - RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "${file} does not decode cleanly:\n${errors}")
endif()

file(SHA256 ${file} recorded)
execute_process(COMMAND ${build}/record-minimal ${file} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
file(SHA256 ${file} after)
if(result EQUAL 0 OR NOT after STREQUAL recorded)
  message(FATAL_ERROR "a second record-minimal into ${file} did not refuse (${result}) or changed it:\n${err}")
endif()

# The same host built with pkg-config alone, in C++20: the back end's file brings the plug-in's,
# Qt's and FFmpeg's flags, and the rpath that finds the libraries (no LD_LIBRARY_PATH).
unset(ENV{LD_LIBRARY_PATH})
pkg_config_flags(CaptureBackend flags)
run(c++ -std=c++20 -Wall -Wextra -Werror ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/record-minimal-pkgconfig ${flags})
set(second ${WORK_DIR}/second.mkv)
run(${WORK_DIR}/record-minimal-pkgconfig ${second})
execute_process(COMMAND ffprobe -v error -show_entries stream=codec_name -of csv=p=0 ${second}
  OUTPUT_VARIABLE secondStreams RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT secondStreams MATCHES "h264" OR NOT secondStreams MATCHES "aac")
  message(FATAL_ERROR "${second}, recorded by the host built with pkg-config, holds '${secondStreams}'")
endif()
message(STATUS "${file}: ${streams}, ${duration} s; built with pkg-config too")
