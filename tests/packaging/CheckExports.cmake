# Fails when the dynamic symbol table of LIBRARY defines anything beyond the documented
# entry points of the plug-in, or (with EXPECT_ALL) lacks one of them.
execute_process(COMMAND nm -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(documented
  "^Registrator$"
  "^CaptureUtilVersion(Number)?$"
  "^Quolin::Grabix::CaptureStreamSimple<Quolin::Proc::IStream(Audio|Video)>::(Create|CaptureStreamSimple|SetTimeShift)\\("
  "^Quolin::Grabix::StreamSplitter<Quolin::Proc::IStream(Audio|Video)>::Create\\(\\)$"
  "^Quolin::Grabix::StreamSplitterSimple<Quolin::Proc::IStream(Audio|Video)>::Create\\("
  "^Quolin::Grabix::Encoder::Create\\(Quolin::Proc::IProcessingEvents\\*\\)$"
  "^Quolin::Grabix::Encoder::Offers\\(Quolin::Grabix::OutputChoice const&, bool\\)$"
  "^Quolin::Grabix::Encoder::NeedsPackedRgb\\(Quolin::Grabix::OutputChoice const&\\)$"
  "^Quolin::Grabix::Encoder::KeyFrameInterval\\(boost::rational<long long> const&\\)$"
  "^Quolin::Grabix::Encoder::OUTPUT_FORMATS$"
  "^Quolin::Grabix::StreamProviderAudioHistogram::(StreamProviderAudioHistogram|CreateStream)\\("
  "^Quolin::Grabix::StreamProviderAudioHistogram::AUDIO_HISTOGRAM_NAME(\\[abi:cxx11\\])?$"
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
# Registrator, CaptureUtilVersion and CaptureUtilVersionNumber; of both capture-stream wrappers the factory, the constructor (twice: the
# complete and the base object's) and SetTimeShift; two splitter and two simple-splitter
# factories; the encoder's factory, Offers, NeedsPackedRgb, KeyFrameInterval and
# OUTPUT_FORMATS; of the audio-histogram provider the constructor (twice), CreateStream and
# AUDIO_HISTOGRAM_NAME; Process and the two assignments.
set(expected 27)
if(DEFINED EXPECT_ALL AND NOT found EQUAL expected)
  message(FATAL_ERROR "libCaptureUtil exports ${found} of its ${expected} entry points:\n${symbols}")
endif()
message(STATUS "exports: ${symbols}")
