#pragma once
// Where a MOV file's header keeps its durations. A fragmented file's header is written before
// its samples are known and says the movie lasts 0 s; readers that take the length from it
// then show the time of the last fragment. The muxer finds these fields in the header it
// wrote and sets them once the file is complete.
//
//   MovBox box;
//   if (ReadMovBox(bytes, count, fileSize, &box) && box.type == "moov") ...
//   const MovDurationFields fields = FindMovDurationFields(moov.data(), moov.size());
//   ... write the movie's duration, in fields.timescale, at fields.movie.offset in the moov box
//
// Pure functions over bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quolin::Proc {

// A box's header: its four-letter type and its size, header included.
struct MovBox {
    std::string type;
    uint64_t size = 0;
    int headerSize = 0;  // 8, or 16 with a 64-bit size
};

// The header of the box at data, of which available bytes are at hand (16 are always enough)
// and toEnd bytes are left in what holds it; false when they hold no whole box header or the
// box would reach beyond toEnd.
bool ReadMovBox(const uint8_t* data, size_t available, uint64_t toEnd, MovBox* box);

// A duration field: where it is in the moov box and its size, 4 or 8 bytes, big-endian.
struct MovDurationField {
    size_t offset = 0;
    int size = 0;  // 0: not found
};

struct MovDurationFields {
    uint32_t timescale = 0;                // the movie's time scale, of every field here; 0: no mvhd
    MovDurationField movie;                // of mvhd
    std::vector<MovDurationField> tracks;  // of each trak's tkhd, in the order of the traks
};

// The duration fields of moov, the whole moov box of size bytes, its header included.
MovDurationFields FindMovDurationFields(const uint8_t* moov, size_t size);

}  // namespace Quolin::Proc
