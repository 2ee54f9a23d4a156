#pragma once
// The samples of a fragmented MOV file, read back from its fragments: where each one is in
// the file, its size, duration and composition offset, and whether it is a sync sample. A
// fragmented file keeps its index in the fragments (moof boxes) between its media; once the
// file is complete, the muxer reads them back to write one header that indexes all the
// media (MovHeader.h), as a file that was never fragmented has.
//
//   const MovFileIndex index = IndexMovFile(readBack, fileSize);
//   for (const MovTrackIndex& track : index.tracks) ... track.samples, track.chunks ...
//
// Pure functions over what read gives; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Quolin::Proc {

struct MovSample {
    uint32_t size = 0;
    uint32_t duration = 0;  // in the track's media time scale
    int32_t compositionOffset = 0;
    bool sync = true;
};

// Samples that follow one another in the file: one fragment's run of a track.
struct MovChunk {
    uint64_t offset = 0;  // of its first sample, from the start of the file
    uint32_t samples = 0;
    uint32_t description = 1;  // the index of its sample description, from 1
};

struct MovTrackIndex {
    uint32_t trackId = 0;
    std::vector<MovSample> samples;  // in decoding order
    std::vector<MovChunk> chunks;    // in the file's order; their samples add up to samples
};

struct MovFileIndex {
    uint64_t moovOffset = 0;
    std::vector<uint8_t> moov;          // the header written before the fragments, whole
    std::vector<MovTrackIndex> tracks;  // each track that has samples, in the order first met
    uint64_t end = 0;                   // the end of the file's last box
};

// Reads up to size bytes of the file at offset into data and gives how many it read.
using MovReadBack = std::function<size_t(uint64_t offset, uint8_t* data, size_t size)>;

// Reads the boxes of the fragmented file of fileSize bytes: its header (a moov before the
// first fragment) and the samples of every fragment after it, in order. A fragment's decode
// time (tfdt) is followed: when it differs from where the samples before it end, the
// sample before it is lengthened or shortened to meet it. Throws MovFormatError when the file
// is not such a file (no header, a box or a sample that does not fit in it, a fragment that
// cannot be read).
MovFileIndex IndexMovFile(const MovReadBack& read, uint64_t fileSize);

}  // namespace Quolin::Proc
