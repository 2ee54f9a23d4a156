/*
 * Decodes box headers and big-endian fields from bytes in memory. ReadMovBox reports a misfit as
 * false, while the MovReader fields all go through Take, which throws.
 */
#include "platform/media/MovBox.h"

namespace Quolin::Proc {

namespace {

uint32_t Read32(const uint8_t* data)
{
    return static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
           static_cast<uint32_t>(data[2]) << 8 | data[3];
}

}  // namespace

bool ReadMovBox(const uint8_t* data, size_t available, uint64_t toEnd, MovBox* box)
{
    if (available < 8) return false;
    uint64_t size = Read32(data);
    int headerSize = 8;
    if (size == 1) {
        if (available < 16) return false;
        size = static_cast<uint64_t>(Read32(data + 8)) << 32 | Read32(data + 12);
        headerSize = 16;
    } else if (size == 0) {
        size = toEnd;  // the box reaches to the end of the file
    }
    // An accepted box is at least as long as its header, so a caller that steps by size always
    // advances.
    if (size < static_cast<uint64_t>(headerSize) || size > toEnd) return false;
    box->type.assign(reinterpret_cast<const char*>(data + 4), 4);
    box->size = size;
    box->headerSize = headerSize;
    return true;
}

const uint8_t* MovReader::Take(size_t count)
{
    // Compared by subtraction, as position never passes size, whereas position + count could
    // overflow.
    if (count > size - position) throw MovFormatError("a box ends before its fields");
    const uint8_t* at = data + position;
    position += count;
    return at;
}

uint32_t MovReader::U24()
{
    const uint8_t* at = Take(3);
    return static_cast<uint32_t>(at[0]) << 16 | static_cast<uint32_t>(at[1]) << 8 | at[2];
}

uint32_t MovReader::U32() { return Read32(Take(4)); }

uint64_t MovReader::U64()
{
    // Read in a statement of its own, since the operands of | have no fixed order of evaluation.
    const uint64_t high = U32();
    return high << 32 | U32();
}

}  // namespace Quolin::Proc
