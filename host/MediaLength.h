#pragma once
// The length of a finished media file as a player sees it (FFmpeg's demuxers, as ffprobe
// reads it), which the container's own framing can set apart from the streams' times: an
// MP3's whole frames, the priming an AAC encoder adds. The pictures are not decoded for it.
// A file that holds no length of its own (ADTS sound, of which a player can only guess the
// length from the bit rate) has none here: its writer knows better.
//
//   const long long length = MediaLength("talk.mp3");   // us; -1 when it cannot be read or has none
//   const long long kept = PacketsLength("cut.aac");     // us, from the frames themselves
//
// Threads: any; it opens the file on its own.

#include <string>

namespace Quolin::Host {

long long MediaLength(const std::string& path);

// The furthest end of a file's sound packets (us), read to the end: what a player plays of a
// file that holds no length of its own and whose writer no longer knows what it holds (one
// cut short after its last whole frame). -1 when it cannot be read or holds no sound.
long long PacketsLength(const std::string& path);

}  // namespace Quolin::Host
