// Finding the durations in a MOV header. The muxer's own headers (version 0, 32-bit sizes)
// are checked through the files it writes; these are the other forms a header may take.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/MovHeader.h"

namespace Quolin::Proc {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& out, uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A box of type around body; with wide, its size is written in 64 bits.
Bytes Box(const char* type, const Bytes& body, bool wide = false)
{
    Bytes out;
    const uint64_t size = body.size() + (wide ? 16 : 8);
    Put32(out, wide ? 1 : size);
    out.insert(out.end(), type, type + 4);
    if (wide) {
        Put32(out, size >> 32);
        Put32(out, size & 0xffffffff);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A full box's body: version and flags, then fields of 4 or 8 bytes.
Bytes Full(int version, const std::vector<std::pair<int, uint64_t>>& fields)
{
    Bytes out;
    Put32(out, static_cast<uint64_t>(version) << 24);
    for (const auto& [size, value] : fields) {
        if (size == 8) Put32(out, value >> 32);
        Put32(out, value & 0xffffffff);
    }
    return out;
}

TEST(MovHeader, FindsTheDurationsOfVersion1BoxesAndSkipsWhatIsCutShort)
{
    // mvhd version 1: times of 8 bytes, time scale, duration of 8 bytes.
    const Bytes mvhd = Box("mvhd", Full(1, {{8, 1}, {8, 2}, {4, 600}, {8, 0}}));
    const Bytes tkhd0 = Box("tkhd", Full(0, {{4, 1}, {4, 2}, {4, 1}, {4, 0}, {4, 0}}));
    const Bytes tkhd1 = Box("tkhd", Full(1, {{8, 1}, {8, 2}, {4, 2}, {4, 0}, {8, 0}}));
    const Bytes shortTkhd = Box("tkhd", Full(0, {{4, 1}}));
    const Bytes moov = Box("moov", mvhd + Box("trak", tkhd0) + Box("trak", Box("edts", {}) + tkhd1, true) +
                                       Box("trak", shortTkhd));

    const MovDurationFields fields = FindMovDurationFields(moov.data(), moov.size());
    EXPECT_EQ(fields.timescale, 600u);
    EXPECT_EQ(fields.movie.size, 8);
    EXPECT_EQ(fields.movie.offset, 8u + 8 + 4 + 8 + 8 + 4);
    ASSERT_EQ(fields.tracks.size(), 3u);
    const size_t firstTrak = 8 + mvhd.size();
    EXPECT_EQ(fields.tracks[0].size, 4);
    EXPECT_EQ(fields.tracks[0].offset, firstTrak + 8 + 8 + 4 + 16);
    const size_t secondTrak = firstTrak + 8 + tkhd0.size();
    EXPECT_EQ(fields.tracks[1].size, 8);
    EXPECT_EQ(fields.tracks[1].offset, secondTrak + 16 + 8 + 8 + 4 + 16 + 8);
    EXPECT_EQ(fields.tracks[2].size, 0) << "a tkhd too short for its duration";

    EXPECT_EQ(FindMovDurationFields(moov.data(), moov.size() - 1).timescale, 0u) << "a moov cut short";
    const Bytes free = Box("free", {});
    EXPECT_EQ(FindMovDurationFields(free.data(), free.size()).timescale, 0u) << "not a moov";
}

}  // namespace
}  // namespace Quolin::Proc
