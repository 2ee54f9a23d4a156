#pragma once
// What of a recording's file plays when its writing stopped half-way (a full disk, a file size
// limit), and the cut that keeps just that. Each container the encoder writes is written in
// whole units one after the other: Matroska in clusters, a MOV file in fragments (a box with
// the samples' index, then the samples), MP3 and AAC in frames, WAV in sample frames. What
// was written of the unit under way when writing stopped is noise a player trips over at the
// end; everything before it plays. The cut keeps the units that are complete and fills in
// what the writer would have said at the end where there is room kept for it: a Matroska
// file's duration, a WAV file's sizes.
//
//   const long long kept = CutToWhatPlays(fd, "mkv");   // bytes kept; 0: nothing plays
//
// Threads: none of its own; one call at a time per file.

#include <string>

namespace Quolin::Host {

// Cuts the file open as fd (for reading and writing), written in the container of extension
// ("mkv", "mov", "mp3", "aac" or "wav"), after its last complete unit, and amends its header
// as above. The bytes kept; 0 when no unit is complete, and the file is then left as it was.
// Throws std::system_error when the file cannot be read or cut, std::invalid_argument for an
// extension it does not know.
long long CutToWhatPlays(int fd, const std::string& extension);

}  // namespace Quolin::Host
