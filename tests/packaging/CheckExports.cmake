# Fails when the dynamic symbol table of LIBRARY defines anything beyond the documented
# entry points of the plug-in, or (with EXPECT_ALL) lacks one of them.
execute_process(COMMAND nm -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(documented
  "^Registrator$"
  "^Quolin::Grabix::CaptureStreamSimple<Quolin::Proc::IStream(Audio|Video)>::Create\\("
  "^Quolin::Grabix::StreamSplitter<Quolin::Proc::IStream(Audio|Video)>::Create\\(\\)$"
  "^Quolin::Grabix::StreamSplitterSimple<Quolin::Proc::IStream(Audio|Video)>::Create\\("
  "^Quolin::Grabix::Encoder::Create\\(Quolin::Proc::IProcessingEvents\\*\\)$"
  "^Quolin::Grabix::Encoder::Offers\\(Quolin::Grabix::OutputChoice const&, bool\\)$"
  "^Quolin::Grabix::Encoder::NeedsPackedRgb\\(Quolin::Grabix::OutputChoice const&\\)$"
  "^Quolin::Grabix::Encoder::Chooses(\\[abi:cxx11\\])?\\(Quolin::Grabix::OutputChoice const&, bool, "
  "^Quolin::Grabix::VideoCaptureSettingsFilter::Process\\(unsigned int, unsigned int, "
  "^Quolin::Grabix::VideoCaptureSettingsFilter::operator=\\(Quolin::Grabix::VideoCaptureSettingsFilter(&&| const&)\\)$")
string(REPLACE "\n" ";" lines "${symbols}")
set(undocumented "")
set(found 0)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  if(name STREQUAL "")
    continue()
  endif()
  set(known FALSE)
  foreach(pattern ${documented})
    if(name MATCHES "${pattern}")
      set(known TRUE)
    endif()
  endforeach()
  if(known)
    math(EXPR found "${found} + 1")
  else()
    string(APPEND undocumented "  ${name}\n")
  endif()
endforeach()
if(undocumented)
  message(FATAL_ERROR "libCaptureUtil exports undocumented symbols:\n${undocumented}")
endif()
# Registrator, two capture-stream, two splitter and two simple-splitter factories, the
# encoder's factory, Offers, NeedsPackedRgb and Chooses, Process and the two assignments.
set(expected 14)
if(DEFINED EXPECT_ALL AND NOT found EQUAL expected)
  message(FATAL_ERROR "libCaptureUtil exports ${found} of its ${expected} entry points:\n${symbols}")
endif()
message(STATUS "exports: ${symbols}")
