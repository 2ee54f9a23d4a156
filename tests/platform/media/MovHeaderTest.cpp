// Indexing a fragmented MOV file and completing its header, on files made here byte by byte:
// the forms of fragment the muxer's files do not show (defaults from trex and tfhd, runs
// without a data offset, a fragment whose decode time leaves a gap) and sizes beyond 4 GiB,
// which a real test file would take minutes to reach. The muxer's own files are checked
// with the readers users have (EncoderTest.cpp).

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/media/MovBox.h"
#include "platform/media/MovFragments.h"
#include "platform/media/MovHeader.h"

namespace Quolin::Proc {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::Pair;

void Put32(Bytes& out, uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Put64(Bytes& out, uint64_t value)
{
    Put32(out, value >> 32);
    Put32(out, value & 0xffffffff);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Box(const char* type, const Bytes& body)
{
    Bytes out;
    Put32(out, body.size() + 8);
    out.insert(out.end(), type, type + 4);
    return out + body;
}

// A full box's body: version and flags, then 32-bit words.
Bytes Full(int version, uint32_t flags, const std::vector<uint32_t>& words)
{
    Bytes out;
    Put32(out, static_cast<uint64_t>(version) << 24 | flags);
    for (const uint32_t word : words) Put32(out, word);
    return out;
}

Bytes Zeros(size_t count) { return Bytes(count, 0); }

Bytes Trak(uint32_t trackId, uint32_t timescale)
{
    const Bytes tkhd = Box("tkhd", Full(0, 3, {1, 2, trackId, 0, 0}) + Zeros(60));
    const Bytes mdhd = Box("mdhd", Full(0, 0, {1, 2, timescale, 0}) + Zeros(4));
    const Bytes stbl = Box("stbl", Box("stsd", Full(0, 0, {1}) + Box("test", Zeros(8))) + Box("stts", Full(0, 0, {0})) +
                                       Box("stsc", Full(0, 0, {0})) + Box("stsz", Full(0, 0, {0, 0})) +
                                       Box("stco", Full(0, 0, {0})));
    const Bytes minf = Box("minf", Box("vmhd", Full(0, 1, {0, 0})) + stbl);
    return Box("trak", tkhd + Box("edts", Box("elst", Full(0, 0, {1, 0, 0, 0x10000}))) +
                           Box("mdia", mdhd + Box("hdlr", Full(0, 0, {0, 0, 0, 0, 0})) + minf));
}

// tfhd, trun flags
constexpr uint32_t BASE_IS_MOOF = 0x20000, DEFAULT_SIZE = 0x10;
constexpr uint32_t DATA_OFFSET = 0x1, FIRST_FLAGS = 0x4, SIZES = 0x200, COMPOSITION = 0x800;
constexpr uint32_t NON_SYNC = 0x10000;
constexpr uint64_t GIB = 1ull << 30;

// A file of which only some stretches are held; what lies between is never read.
class SparseFile {
public:
    void Put(uint64_t offset, const Bytes& bytes) { parts[offset] = bytes; }
    size_t Read(uint64_t offset, uint8_t* data, size_t size) const
    {
        auto part = parts.upper_bound(offset);
        if (part == parts.begin()) return 0;
        --part;
        if (offset >= part->first + part->second.size()) return 0;
        const size_t from = static_cast<size_t>(offset - part->first);
        const size_t count = std::min(size, part->second.size() - from);
        std::memcpy(data, part->second.data() + from, count);
        return count;
    }

private:
    std::map<uint64_t, Bytes> parts;
};

// Two fragments of a video track (id 1, 90 kHz, non-sync samples by default) and a sound
// track (id 2, 48 kHz, 1024 ticks a sample), the second fragment 5 GiB into the file.
struct Fragmented {
    SparseFile file;
    uint64_t size = 0;
    uint64_t moovOffset = 0;
    uint64_t firstData = 0;   // the first fragment's samples
    uint64_t secondData = 0;  // the second's
};

Fragmented MakeFragmented()
{
    Fragmented made;
    const Bytes ftyp = Box("ftyp", Bytes{'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '});
    const Bytes mvex = Box("mvex", Box("trex", Full(0, 0, {1, 1, 3000, 0, NON_SYNC})) + Box("trex", Full(0, 0, {2, 1, 1024, 0, 0})));
    const Bytes moov = Box("moov", Box("mvhd", Full(0, 0, {1, 2, 1000, 0}) + Zeros(80)) + Trak(1, 90000) +
                                       Trak(2, 48000) + mvex + Box("udta", Zeros(4)));
    made.file.Put(0, ftyp + moov);
    made.moovOffset = ftyp.size();

    // First fragment: three pictures (sizes and composition offsets given, the first a sync
    // sample), then two sounds of the tfhd's default size, their run placed after the
    // pictures' data without an offset of its own.
    const uint64_t moof1 = ftyp.size() + moov.size();
    auto firstMoof = [&](uint32_t dataOffset) {
        const Bytes video = Box("traf", Box("tfhd", Full(0, BASE_IS_MOOF, {1})) + Box("tfdt", Full(1, 0, {0, 0})) +
                                            Box("trun", Full(0, DATA_OFFSET | FIRST_FLAGS | SIZES | COMPOSITION,
                                                             {3, dataOffset, 0, 100, 0, 50, 3000, 60, 0})));
        const Bytes audio = Box("traf", Box("tfhd", Full(0, DEFAULT_SIZE, {2, 10})) + Box("tfdt", Full(0, 0, {0})) +
                                            Box("trun", Full(0, 0, {2})));
        return Box("moof", Box("mfhd", Full(0, 0, {1})) + video + audio);
    };
    // Its data after a 64-bit mdat header (the size after the type), up to the second fragment.
    const Bytes moof = firstMoof(static_cast<uint32_t>(firstMoof(0).size() + 16));
    const uint64_t second = 5 * GIB;
    Bytes mdat;
    Put32(mdat, 1);
    mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
    Put64(mdat, second - (moof1 + moof.size()));
    made.file.Put(moof1, moof + mdat);
    made.firstData = moof1 + moof.size() + 16;

    // Second fragment: its decode time 12000, where the pictures before end at 9000.
    auto secondMoof = [&](uint32_t dataOffset) {
        return Box("moof", Box("mfhd", Full(0, 0, {2})) +
                               Box("traf", Box("tfhd", Full(0, BASE_IS_MOOF, {1})) + Box("tfdt", Full(0, 0, {12000})) +
                                               Box("trun", Full(0, DATA_OFFSET | FIRST_FLAGS | SIZES, {1, dataOffset, 0, 70}))));
    };
    const Bytes moof2 = secondMoof(static_cast<uint32_t>(secondMoof(0).size() + 8));
    made.secondData = second + moof2.size() + 8;
    made.file.Put(second, moof2 + Box("mdat", Zeros(70)));
    made.size = second + moof2.size() + 8 + 70;
    return made;
}

MovFileIndex Index(const Fragmented& made)
{
    return IndexMovFile([&](uint64_t offset, uint8_t* data, size_t size) { return made.file.Read(offset, data, size); },
                        made.size);
}

TEST(MovFragments, IndexEverySampleWhereItLies)
{
    const Fragmented made = MakeFragmented();
    const MovFileIndex index = Index(made);
    EXPECT_EQ(index.moovOffset, made.moovOffset);
    EXPECT_EQ(index.end, made.size);
    ASSERT_EQ(index.tracks.size(), 2u);

    const MovTrackIndex& video = index.tracks[0];
    EXPECT_EQ(video.trackId, 1u);
    std::vector<std::vector<uint64_t>> samples;
    for (const MovSample& s : video.samples) {
        samples.push_back({s.size, s.duration, static_cast<uint64_t>(s.compositionOffset), s.sync});
    }
    // The third picture lasts until the second fragment's decode time.
    EXPECT_THAT(samples, ElementsAre(ElementsAre(100, 3000, 0, 1), ElementsAre(50, 3000, 3000, 0),
                                     ElementsAre(60, 6000, 0, 0), ElementsAre(70, 3000, 0, 1)));
    ASSERT_EQ(video.chunks.size(), 2u);
    EXPECT_EQ(video.chunks[0].offset, made.firstData);
    EXPECT_EQ(video.chunks[0].samples, 3u);
    EXPECT_EQ(video.chunks[1].offset, made.secondData);

    const MovTrackIndex& sound = index.tracks[1];
    EXPECT_EQ(sound.trackId, 2u);
    ASSERT_EQ(sound.samples.size(), 2u);
    EXPECT_EQ(sound.samples[1].size, 10u);
    EXPECT_EQ(sound.samples[1].duration, 1024u);
    ASSERT_EQ(sound.chunks.size(), 1u);
    EXPECT_EQ(sound.chunks[0].offset, made.firstData + 210) << "right after the pictures' data";
}

TEST(MovFragments, RefuseWhatIsNotAWholeFragmentedFile)
{
    const Fragmented made = MakeFragmented();
    auto reader = [&](uint64_t offset, uint8_t* data, size_t size) { return made.file.Read(offset, data, size); };
    EXPECT_THROW(IndexMovFile(reader, made.size - 1), MovFormatError) << "the last box cut short";
    EXPECT_THROW(IndexMovFile(reader, made.moovOffset), MovFormatError) << "no header";
    SparseFile noHeader;
    noHeader.Put(0, Box("moof", Box("mfhd", Full(0, 0, {1}))));
    EXPECT_THROW(IndexMovFile([&](uint64_t o, uint8_t* d, size_t s) { return noHeader.Read(o, d, s); }, 16), MovFormatError)
        << "a fragment before the header";
}

// The box at path ("trak/mdia/mdhd") in moov, the nth of the first component.
Bytes Find(const Bytes& moov, const std::vector<std::string>& path, int nth = 0)
{
    Bytes box = moov;
    for (size_t level = 0; level < path.size(); ++level) {
        Bytes found;
        int seen = 0;
        ForEachMovChild(box.data(), box.size(), [&](size_t offset, const MovBox& child) {
            if (found.empty() && child.type == path[level] && (level > 0 || seen++ == nth)) {
                found.assign(box.begin() + offset, box.begin() + offset + child.size);
            }
        });
        if (found.empty()) return {};
        box = found;
    }
    return box;
}

// The 32-bit words of a full box after its version and flags.
std::vector<uint64_t> Words(const Bytes& box)
{
    std::vector<uint64_t> words;
    MovReader fields(box.data() + 12, box.size() - 12);
    while (fields.Left() >= 4) words.push_back(fields.U32());
    return words;
}

std::vector<std::string> ChildTypes(const Bytes& box)
{
    std::vector<std::string> types;
    ForEachMovChild(box.data(), box.size(), [&](size_t, const MovBox& child) { types.push_back(child.type); });
    return types;
}

TEST(MovHeader, IndexesAllTheMediaAndPlacesEachTrack)
{
    const Fragmented made = MakeFragmented();
    const MovFileIndex index = Index(made);
    // The pictures from the start; the sound 20 ms later, its first 1024 samples priming.
    const Bytes moov = CompleteMovHeader(index.moov, index.tracks, {{0, 0, 1}, {20000, 1024, 48000}});

    EXPECT_THAT(ChildTypes(moov), ElementsAre("mvhd", "trak", "trak", "udta")) << "mvex gone";
    EXPECT_THAT(ChildTypes(Find(moov, {"trak", "mdia", "minf", "stbl"})),
                ElementsAre("stsd", "stts", "ctts", "stss", "stsc", "stsz", "co64"));

    // Pictures: 15000 ticks of 90 kHz, shown from the first, 167 ms.
    const std::vector<std::string> stbl{"trak", "mdia", "minf", "stbl"};
    auto table = [&](const char* type, int trak) {
        std::vector<std::string> path = stbl;
        path.push_back(type);
        return Words(Find(moov, path, trak));
    };
    EXPECT_THAT(table("stts", 0), ElementsAre(3, 2, 3000, 1, 6000, 1, 3000));
    EXPECT_THAT(table("ctts", 0), ElementsAre(3, 1, 0, 1, 3000, 2, 0));
    EXPECT_THAT(table("stss", 0), ElementsAre(2, 1, 4));
    EXPECT_THAT(table("stsc", 0), ElementsAre(2, 1, 3, 1, 2, 1, 1));
    EXPECT_THAT(table("stsz", 0), ElementsAre(0, 4, 100, 50, 60, 70));
    EXPECT_THAT(table("co64", 0), ElementsAre(2, made.firstData >> 32, made.firstData & 0xffffffff, made.secondData >> 32,
                                              made.secondData & 0xffffffff));
    EXPECT_EQ(Words(Find(moov, {"trak", "mdia", "mdhd"}, 0))[3], 15000u);
    EXPECT_THAT(Words(Find(moov, {"trak", "edts", "elst"}, 0)), ElementsAre(1, 167, 0, 0x10000));
    EXPECT_EQ(Words(Find(moov, {"trak", "tkhd"}, 0))[4], 167u);

    // Sound: 20 ms of nothing, then its media after the priming, 1024 samples (22 ms rounded
    // up); two samples of one size, in a chunk below 4 GiB.
    EXPECT_THAT(Words(Find(moov, {"trak", "edts", "elst"}, 1)), ElementsAre(2, 20, 0xffffffff, 0x10000, 22, 1024, 0x10000));
    EXPECT_EQ(Words(Find(moov, {"trak", "tkhd"}, 1))[4], 42u);
    EXPECT_THAT(table("stsz", 1), ElementsAre(10, 2));
    EXPECT_THAT(table("stco", 1), ElementsAre(1, made.firstData + 210));
    EXPECT_TRUE(Find(moov, {"trak", "mdia", "minf", "stbl", "stss"}, 1).empty()) << "every sample a sync sample";

    EXPECT_EQ(Words(Find(moov, {"mvhd"}))[3], 167u) << "the longest track";
}

TEST(MovHeader, WidensWhatOutgrows32Bits)
{
    // A track of 48 kHz lasting over a day: its media duration needs 64 bits.
    MovTrackIndex track{2, {}, {{8, 0, 1}}};
    track.samples.assign(2, MovSample{10, 0xffffff00u, 0, true});
    track.chunks[0].samples = 2;
    const Fragmented made = MakeFragmented();
    const Bytes moov = CompleteMovHeader(Index(made).moov, {track}, {});
    const Bytes mdhd = Find(moov, {"trak", "mdia", "mdhd"}, 1);
    ASSERT_FALSE(mdhd.empty());
    EXPECT_EQ(mdhd[8], 1) << "version 1";
    MovReader fields(mdhd.data() + 12, mdhd.size() - 12);
    fields.Skip(16);
    EXPECT_EQ(fields.U32(), 48000u);
    EXPECT_EQ(fields.U64(), 2 * 0xffffff00ull);
    EXPECT_TRUE(Find(moov, {"trak", "edts"}, 0).empty()) << "a track without samples has no edit";

    const Bytes small = MovMediaBoxHeader(4096);
    const Bytes large = MovMediaBoxHeader(5 * GIB);
    MovBox box;
    ASSERT_TRUE(ReadMovBox(small.data(), small.size(), 4096, &box));
    EXPECT_EQ(box.type, "mdat");
    EXPECT_EQ(box.size, 4096u);
    EXPECT_EQ(box.headerSize, 8);
    ASSERT_TRUE(ReadMovBox(large.data(), large.size(), 5 * GIB, &box));
    EXPECT_EQ(box.size, 5 * GIB);
    EXPECT_EQ(box.headerSize, 16);
}

TEST(MovHeader, RefusesAHeaderItCannotComplete)
{
    const Bytes noTimescale = Box("moov", Box("mvhd", Full(0, 0, {1, 2, 0, 0}) + Zeros(80)));
    const Bytes noMvhd = Box("moov", Box("udta", Zeros(4)));
    const Bytes cutShort = Box("moov", Box("mvhd", Full(0, 0, {1})));
    for (const Bytes& moov : {noTimescale, noMvhd, cutShort, Box("free", Zeros(4))}) {
        EXPECT_THROW(CompleteMovHeader(moov, {}, {}), MovFormatError);
    }
}

}  // namespace
}  // namespace Quolin::Proc
