#pragma once
// Reading the boxes of a MOV file: their headers, the boxes inside a box and the big-endian
// fields they hold. What the muxer's finishing of a file reads back (MovFragments.h,
// MovHeader.h) is read with these, every read checked against the bytes at hand.
//
//   MovBox box;
//   if (ReadMovBox(bytes, count, fileSize, &box) && box.type == "moov") ...
//   ForEachMovChild(moov.data(), moov.size(), [&](size_t offset, const MovBox& child) { ... });
//
// Pure functions over bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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

// Calls visit(offset, box) for each box inside the box of size bytes at data (its header
// included), skip bytes after its header (a full box's version and flags, a sample
// description's entry count); offset is from data. Stops at the first box that does not
// fit.
template <class Visit>
void ForEachMovChild(const uint8_t* data, size_t size, Visit visit, size_t skip = 0)
{
    MovBox parent;
    if (!ReadMovBox(data, size, size, &parent)) return;
    size_t child = parent.headerSize + skip;
    MovBox box;
    while (child < size && ReadMovBox(data + child, size - child, size - child, &box)) {
        visit(child, box);
        child += box.size;
    }
}

// A box that is not as the reader expects it.
class MovFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Big-endian fields read in order from a stretch of bytes; reading past its end throws
// MovFormatError.
class MovReader {
public:
    MovReader(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint8_t U8() { return *Take(1); }
    uint32_t U24();
    uint32_t U32();
    uint64_t U64();
    // 4 bytes, or 8 when wide.
    uint64_t Field(bool wide) { return wide ? U64() : U32(); }
    void Skip(size_t count) { Take(count); }
    size_t Left() const { return size - position; }
    size_t Position() const { return position; }
    const uint8_t* Here() const { return data + position; }

private:
    const uint8_t* Take(size_t count);

    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

}  // namespace Quolin::Proc
