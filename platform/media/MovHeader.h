#pragma once
// The header (moov box) of a finished MOV file: the header a fragmented file was written
// with, made complete. Its sample tables index every sample of the fragments (MovFragments.h)
// where it lies in the file, its durations are the media's, its edit lists place each track
// on the file's time line and leave out what an encoder put before the first sample (AAC's
// priming), and the part that says the file is fragmented (mvex) goes. Everything else (the
// sample descriptions, the track and movie settings, user data) is kept as it was written.
//
//   MovFileIndex index = IndexMovFile(readBack, fileSize);
//   std::vector<MovTrackEdit> edits = {{0, 1024, 48000}, {0, 0, 1}};   // by trak, in order
//   std::vector<uint8_t> moov = CompleteMovHeader(index.moov, index.tracks, edits);
//
// Pure functions over bytes; any thread.

#include <cstdint>
#include <vector>

#include "platform/media/MovFragments.h"

namespace Quolin::Proc {

// Where a track's media is shown in the file.
struct MovTrackEdit {
    int64_t delay = 0;  // us from the start of the file to the track's first sample shown
    // How much of the start of the media is not shown: skip in units of 1/skipRate s (an
    // encoder's priming, in samples at the sample rate).
    int64_t skip = 0;
    int skipRate = 1;
};

// The complete header for the fragmented header moov (the whole box) and the samples of its
// tracks (matched by track id; a trak with none gets empty tables), with edits giving each
// trak's edit, in the order of the traks (missing ones: no delay, no skip). Throws
// MovFormatError when moov is not a header this can complete.
std::vector<uint8_t> CompleteMovHeader(const std::vector<uint8_t>& moov, const std::vector<MovTrackIndex>& tracks,
                                       const std::vector<MovTrackEdit>& edits);

// The header of an mdat box of size bytes, its header included: 8 bytes, or 16 for a box of
// 4 GiB or more.
std::vector<uint8_t> MovMediaBoxHeader(uint64_t size);

}  // namespace Quolin::Proc
