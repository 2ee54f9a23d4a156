# The public headers: what the package installs and the API reference documents. They are
# every header of interfaces/, every header of CaptureUtil/ that marks an entry point
# QUOLIN_EXPORT, the few headers below that a host or a back end includes for what it makes
# or names itself, and every header of the tree that those include. Everything else (the
# plug-in's own classes, the platform layer's Linux clients, the back end's parts) is the
# tree's own and is not installed. They are found anew each time, so that the set follows a
# header that moves, appears or includes another.
#
#   include(cmake/PublicHeaders.cmake)
#   capture_public_headers(${PROJECT_SOURCE_DIR} headers)           # the library's
#   capture_public_headers(${PROJECT_SOURCE_DIR} headers BACKEND)   # the back end's own
#   capture_public_headers(${PROJECT_SOURCE_DIR} headers HOSTSUPPORT)   # the host-support library's
#
# Usable in a project and in script mode (the docs and install scripts).

# Headers included for what a user makes or names, not reached by an include.
set(CAPTUREUTIL_PUBLIC_EXTRA_HEADERS
  platform/foundation/UpTime.h       # the up-time a producer stamps frames with
  platform/media/DataAudioFF.h       # frames a producer pushes and a consumer reads
  platform/media/DataVideoFF.h
  platform/media/ImplNames.h         # the implementation names of sessions and monitors
  platform/media/MediaIds.h          # codec ids of an OutputChoice
  platform/media/MixingStream.h      # several sound sources into one stream for the encoder
  platform/media/PacketRing.h        # a replay buffer an encoder's packets fill (SetPacketOutputs)
  platform/media/PixFmtDescription.h)

# The headers that root reaches through its own "..." includes, root included, relative to
# sourceDir. A header the tree does not have (a system one) ends the walk there.
function(capture_header_closure sourceDir outVar)
  set(pending ${ARGN})
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    # list(FIND), not IN_LIST: an install script runs without the project's policies.
    list(FIND found "${header}" known)
    if(NOT known EQUAL -1 OR NOT EXISTS ${sourceDir}/${header})
      continue()
    endif()
    list(APPEND found ${header})
    file(STRINGS ${sourceDir}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  list(SORT found)
  set(${outVar} ${found} PARENT_SCOPE)
endfunction()

# The library's public headers, or with BACKEND the back end's (those of backend/ that
# backend/CaptureBackend.h reaches; the rest of what it reaches is the library's), or with
# HOSTSUPPORT the host-support library's (every header of hostsupport/).
function(capture_public_headers sourceDir outVar)
  cmake_parse_arguments(ARG "BACKEND;HOSTSUPPORT" "" "" ${ARGN})
  if(ARG_HOSTSUPPORT)
    file(GLOB roots RELATIVE ${sourceDir} ${sourceDir}/hostsupport/*.h)
    capture_header_closure(${sourceDir} reached ${roots})
    list(FILTER reached INCLUDE REGEX "^hostsupport/")
    set(${outVar} ${reached} PARENT_SCOPE)
    return()
  endif()
  if(ARG_BACKEND)
    capture_header_closure(${sourceDir} reached backend/CaptureBackend.h)
    list(FILTER reached INCLUDE REGEX "^backend/")
    set(${outVar} ${reached} PARENT_SCOPE)
    return()
  endif()
  file(GLOB_RECURSE roots RELATIVE ${sourceDir} ${sourceDir}/interfaces/*.h)
  file(GLOB_RECURSE pluginHeaders RELATIVE ${sourceDir} ${sourceDir}/CaptureUtil/*.h)
  foreach(header ${pluginHeaders})
    file(STRINGS ${sourceDir}/${header} exports REGEX "QUOLIN_EXPORT")
    if(exports)
      list(APPEND roots ${header})
    endif()
  endforeach()
  capture_header_closure(${sourceDir} reached ${roots} ${CAPTUREUTIL_PUBLIC_EXTRA_HEADERS})
  list(FILTER reached EXCLUDE REGEX "^(backend|hostsupport)/")
  set(${outVar} ${reached} PARENT_SCOPE)
endfunction()
