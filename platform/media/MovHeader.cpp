#include "platform/media/MovHeader.h"

namespace Quolin::Proc {

namespace {

uint32_t Read32(const uint8_t* data)
{
    return static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
           static_cast<uint32_t>(data[2]) << 8 | data[3];
}

uint64_t Read64(const uint8_t* data) { return static_cast<uint64_t>(Read32(data)) << 32 | Read32(data + 4); }

// Calls visit(type, offset, box) for each box inside the box at offset in data.
template <class Visit>
void ForEachChild(const uint8_t* data, size_t offset, const MovBox& parent, Visit visit)
{
    size_t child = offset + parent.headerSize;
    const size_t end = offset + parent.size;
    MovBox box;
    while (child < end && ReadMovBox(data + child, end - child, end - child, &box)) {
        visit(child, box);
        child += box.size;
    }
}

// A full box's duration field: version 0 keeps 4 bytes at offset32 after the header, version 1
// keeps 8 at offset64; false when the box is too short for it.
bool DurationField(const uint8_t* data, size_t offset, const MovBox& box, size_t offset32, size_t offset64,
                   MovDurationField* field)
{
    if (box.size < static_cast<uint64_t>(box.headerSize) + 4) return false;
    const bool wide = data[offset + box.headerSize] == 1;
    const size_t at = offset + box.headerSize + (wide ? offset64 : offset32);
    const int size = wide ? 8 : 4;
    if (at + size > offset + box.size) return false;
    field->offset = at;
    field->size = size;
    return true;
}

}  // namespace

bool ReadMovBox(const uint8_t* data, size_t available, uint64_t toEnd, MovBox* box)
{
    if (available < 8) return false;
    uint64_t size = Read32(data);
    int headerSize = 8;
    if (size == 1) {
        if (available < 16) return false;
        size = Read64(data + 8);
        headerSize = 16;
    } else if (size == 0) {
        size = toEnd;  // the box reaches to the end of the file
    }
    if (size < static_cast<uint64_t>(headerSize) || size > toEnd) return false;
    box->type.assign(reinterpret_cast<const char*>(data + 4), 4);
    box->size = size;
    box->headerSize = headerSize;
    return true;
}

MovDurationFields FindMovDurationFields(const uint8_t* moov, size_t size)
{
    MovDurationFields fields;
    MovBox root;
    if (!ReadMovBox(moov, size, size, &root) || root.type != "moov") return fields;
    ForEachChild(moov, 0, root, [&](size_t offset, const MovBox& box) {
        if (box.type == "mvhd") {
            // version and flags, creation and modification times, then time scale and duration
            MovDurationField duration;
            if (DurationField(moov, offset, box, 16, 24, &duration)) {
                fields.movie = duration;
                fields.timescale = Read32(moov + duration.offset - 4);
            }
        } else if (box.type == "trak") {
            MovDurationField duration;
            ForEachChild(moov, offset, box, [&](size_t inner, const MovBox& child) {
                // version and flags, creation and modification times, track id, reserved, duration
                if (child.type == "tkhd") DurationField(moov, inner, child, 20, 28, &duration);
            });
            fields.tracks.push_back(duration);
        }
    });
    return fields;
}

}  // namespace Quolin::Proc
