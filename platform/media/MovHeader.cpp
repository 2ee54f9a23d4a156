/*
 * Turns the moov of a fragmented file into one that indexes all its samples. CompleteMovHeader
 * first builds every trak, because the duration in mvhd is the longest of theirs, and then copies
 * the old header child by child, with mvhd and the traks replaced and mvex left out. Inside a trak
 * the copy goes down through mdia and minf to stbl, where the samples and chunks of the track with
 * the same id become sample tables. Children that need no change are copied byte for byte. Box and
 * TimedHeader only point into the caller's moov bytes, which must stay in place meanwhile.
 */
#include "platform/media/MovHeader.h"

#include <algorithm>
#include <limits>
#include <string>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/media/MovBox.h"

namespace Quolin::Proc {

namespace {

constexpr uint32_t UNIT_RATE = 0x00010000;  // 1.0 in 16.16
constexpr uint64_t MAX_32 = std::numeric_limits<uint32_t>::max();

// Writes boxes; a box's size is filled in when it ends.
class BoxWriter {
public:
    // Writes 0 where the size will be and gives the box's start, which End needs to find that
    // place again. type must have at least four characters.
    size_t Begin(const char* type)
    {
        const size_t start = out.size();
        U32(0);
        out.insert(out.end(), type, type + 4);
        return start;
    }
    size_t BeginFull(const char* type, uint8_t version, uint32_t flags)
    {
        const size_t start = Begin(type);
        U8(version);
        U24(flags);
        return start;
    }
    void End(size_t start)
    {
        // The size is whatever has been written since start, so End has to come after the box's
        // last child and before anything that follows the box. A start of 100 and an end at 356
        // give 256, stored as 00 00 01 00.
        const uint64_t size = out.size() - start;
        if (size > MAX_32) throw MovFormatError("a header box of 4 GiB or more");
        for (int byte = 0; byte < 4; ++byte) out[start + byte] = static_cast<uint8_t>(size >> (24 - 8 * byte));
    }

    void U8(uint8_t value) { out.push_back(value); }
    void U24(uint32_t value)
    {
        for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    }
    void U32(uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    }
    void U64(uint64_t value)
    {
        U32(static_cast<uint32_t>(value >> 32));
        U32(static_cast<uint32_t>(value));
    }
    // The narrow form drops the upper 32 bits without a word, so callers look at their values
    // first to choose wide.
    void Field(uint64_t value, bool wide) { wide ? U64(value) : U32(static_cast<uint32_t>(value)); }
    void Bytes(const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); }

    std::vector<uint8_t> Take() { return std::move(out); }

private:
    std::vector<uint8_t> out;
};

// A box inside the header: its bytes and its header.
struct Box {
    // Not owned; points at the first byte of the box's header.
    const uint8_t* data;
    MovBox header;

    size_t Size() const { return static_cast<size_t>(header.size); }
    MovReader Fields() const { return MovReader(data + header.headerSize, Size() - header.headerSize); }
    bool Is(const char* type) const { return header.type == type; }
};

template <class Visit>
void ForEachChild(const Box& box, Visit visit)
{
    ForEachMovChild(box.data, box.Size(), [&](size_t offset, const MovBox& child) { visit(Box{box.data + offset, child}); });
}

// The first child of box of type; throws when there is none.
Box Child(const Box& box, const char* type)
{
    // The walk cannot be stopped early, so found also keeps later boxes of the same type from
    // replacing the first.
    const uint8_t* found = nullptr;
    MovBox header;
    ForEachMovChild(box.data, box.Size(), [&](size_t offset, const MovBox& child) {
        if (!found && child.type == type) {
            found = box.data + offset;
            header = child;
        }
    });
    if (!found) throw MovFormatError(std::string("no ") + type + " in " + box.header.type);
    return Box{found, header};
}

// mvhd, tkhd and mdhd: version and flags, creation and modification times, fields of middle
// bytes (the time scale; tkhd's track id and a reserved word), the duration, and the rest.
struct TimedHeader {
    uint8_t version = 0;
    uint32_t flags = 0;
    uint64_t created = 0;
    uint64_t modified = 0;
    // Like rest, this points into the box that was read. Both are written back as they stand, so
    // fields this code does not interpret are kept.
    const uint8_t* middle = nullptr;
    uint64_t duration = 0;
    const uint8_t* rest = nullptr;
    size_t restSize = 0;
};

TimedHeader ReadTimedHeader(const Box& box, size_t middleSize)
{
    MovReader fields = box.Fields();
    TimedHeader header;
    const uint32_t versionAndFlags = fields.U32();
    header.version = static_cast<uint8_t>(versionAndFlags >> 24);
    header.flags = versionAndFlags & 0xffffff;
    if (header.version > 1) throw MovFormatError("a " + box.header.type + " of an unknown version");
    // Version 1 has 64-bit times and duration, version 0 has 32-bit ones. The middle therefore
    // starts 20 bytes into the fields (4 + 8 + 8) or 12 bytes (4 + 4 + 4).
    const bool wide = header.version == 1;
    header.created = fields.Field(wide);
    header.modified = fields.Field(wide);
    header.middle = fields.Here();
    // Throws when the middle is cut short, which is what lets the callers read a number from it
    // later without a check.
    fields.Skip(middleSize);
    header.duration = fields.Field(wide);
    header.rest = fields.Here();
    header.restSize = fields.Left();
    return header;
}

// Knows nothing of the bytes around at: the caller must be sure that four are there.
uint32_t ReadU32At(const uint8_t* at)
{
    MovReader fields(at, 4);
    return fields.U32();
}

// Writes the header back with a new duration in place of the one it was read with.
void WriteTimedHeader(BoxWriter& out, const char* type, const TimedHeader& header, size_t middleSize, uint64_t duration)
{
    // A version 1 header stays one, and a version 0 header becomes one when a value outgrows 32
    // bits. At 90000 ticks a second a duration does so after about 13 hours.
    const bool wide = header.version == 1 || duration > MAX_32 || header.created > MAX_32 || header.modified > MAX_32;
    const size_t start = out.BeginFull(type, wide ? 1 : 0, header.flags);
    out.Field(header.created, wide);
    out.Field(header.modified, wide);
    out.Bytes(header.middle, middleSize);
    out.Field(duration, wide);
    out.Bytes(header.rest, header.restSize);
    out.End(start);
}

constexpr size_t MVHD_MIDDLE = 4;  // time scale
constexpr size_t TKHD_MIDDLE = 8;  // track id, reserved
constexpr size_t MDHD_MIDDLE = 4;  // time scale

struct EditEntry {
    uint64_t duration;  // in the movie's time scale
    int64_t mediaTime;  // in the media's; -1: nothing shown
};

void WriteEdits(BoxWriter& out, const std::vector<EditEntry>& entries)
{
    bool wide = false;
    for (const EditEntry& entry : entries) {
        // The version holds for the whole box, so one large entry widens them all. The media time
        // is signed, which halves its narrow range.
        wide = wide || entry.duration > MAX_32 || entry.mediaTime > std::numeric_limits<int32_t>::max();
    }
    const size_t edts = out.Begin("edts");
    const size_t elst = out.BeginFull("elst", wide ? 1 : 0, 0);
    out.U32(static_cast<uint32_t>(entries.size()));
    for (const EditEntry& entry : entries) {
        out.Field(entry.duration, wide);
        // -1 survives both widths: as 64 bits it is all ones, and cut to 32 it is 0xFFFFFFFF,
        // still -1 when read as signed.
        out.Field(static_cast<uint64_t>(entry.mediaTime), wide);
        out.U32(UNIT_RATE);
    }
    out.End(elst);
    out.End(edts);
}

// Runs of equal values, as stts and ctts count them.
template <class Value, class Get>
std::vector<std::pair<uint32_t, Value>> Runs(const std::vector<MovSample>& samples, Get get)
{
    // Durations of 512, 512, 512 and 500 give (3, 512) and (1, 500). Only neighbours are joined,
    // so the order of the samples can be recovered.
    std::vector<std::pair<uint32_t, Value>> runs;
    for (const MovSample& sample : samples) {
        const Value value = get(sample);
        if (!runs.empty() && runs.back().second == value) {
            ++runs.back().first;
        } else {
            runs.emplace_back(1, value);
        }
    }
    return runs;
}

// A track without samples gets stts, stsc, stsz and stco with no entries, and neither ctts nor
// stss.
void WriteSampleTables(BoxWriter& out, const MovTrackIndex& track)
{
    const std::vector<MovSample>& samples = track.samples;

    const auto durations = Runs<uint32_t>(samples, [](const MovSample& s) { return s.duration; });
    size_t start = out.BeginFull("stts", 0, 0);
    out.U32(static_cast<uint32_t>(durations.size()));
    for (const auto& [count, duration] : durations) {
        out.U32(count);
        out.U32(duration);
    }
    out.End(start);

    const bool reordered = std::any_of(samples.begin(), samples.end(), [](const MovSample& s) { return s.compositionOffset != 0; });
    if (reordered) {
        const bool negative = std::any_of(samples.begin(), samples.end(), [](const MovSample& s) { return s.compositionOffset < 0; });
        const auto offsets = Runs<int32_t>(samples, [](const MovSample& s) { return s.compositionOffset; });
        // Offsets in version 0 are unsigned; version 1 makes them signed.
        start = out.BeginFull("ctts", negative ? 1 : 0, 0);
        out.U32(static_cast<uint32_t>(offsets.size()));
        for (const auto& [count, offset] : offsets) {
            out.U32(count);
            out.U32(static_cast<uint32_t>(offset));
        }
        out.End(start);
    }

    // Without stss every sample is a sync sample.
    if (std::any_of(samples.begin(), samples.end(), [](const MovSample& s) { return !s.sync; })) {
        // When no sample is a sync sample the table is still written, but empty, since leaving it
        // out would declare them all to be.
        std::vector<uint32_t> sync;
        for (size_t i = 0; i < samples.size(); ++i) {
            // Sample numbers in the file start at 1.
            if (samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
        }
        start = out.BeginFull("stss", 0, 0);
        out.U32(static_cast<uint32_t>(sync.size()));
        for (const uint32_t number : sync) out.U32(number);
        out.End(start);
    }

    // stsc: a new entry where a chunk's sample count or description differs from the one before.
    std::vector<std::pair<uint32_t, const MovChunk*>> chunkRuns;
    // Chunks of 30, 30, 30 and 12 samples with one description give two entries, starting at
    // chunks 1 and 4: an entry holds until the next one's first chunk. The pointers stay valid
    // because track.chunks does not change here.
    for (size_t i = 0; i < track.chunks.size(); ++i) {
        const MovChunk& chunk = track.chunks[i];
        if (chunkRuns.empty() || chunkRuns.back().second->samples != chunk.samples ||
            chunkRuns.back().second->description != chunk.description) {
            chunkRuns.emplace_back(static_cast<uint32_t>(i + 1), &chunk);
        }
    }
    start = out.BeginFull("stsc", 0, 0);
    out.U32(static_cast<uint32_t>(chunkRuns.size()));
    for (const auto& [first, chunk] : chunkRuns) {
        out.U32(first);
        out.U32(chunk->samples);
        out.U32(chunk->description);
    }
    out.End(start);

    // The test for emptiness comes first because front() needs a sample.
    const bool sameSize = !samples.empty() && std::all_of(samples.begin(), samples.end(), [&](const MovSample& s) {
        return s.size == samples.front().size;
    });
    start = out.BeginFull("stsz", 0, 0);
    out.U32(sameSize ? samples.front().size : 0);
    out.U32(static_cast<uint32_t>(samples.size()));
    if (!sameSize) {
        for (const MovSample& sample : samples) out.U32(sample.size);
    }
    out.End(start);

    const bool wide = std::any_of(track.chunks.begin(), track.chunks.end(), [](const MovChunk& c) { return c.offset > MAX_32; });
    start = out.BeginFull(wide ? "co64" : "stco", 0, 0);
    out.U32(static_cast<uint32_t>(track.chunks.size()));
    // Offsets go out as the index gives them, counted from the start of the file, so they are
    // right only while the media stays where it was read.
    for (const MovChunk& chunk : track.chunks) out.Field(chunk.offset, wide);
    out.End(start);
}

bool IsSampleTable(const Box& box)
{
    // Tables of the samples that the fragmented header held none of; sdtp, sbgp and cslg
    // would describe samples by number too.
    for (const char* type : {"stts", "ctts", "stss", "stsc", "stsz", "stz2", "stco", "co64", "sdtp", "sbgp", "cslg"}) {
        if (box.Is(type)) return true;
    }
    return false;
}

void WriteStbl(BoxWriter& out, const Box& stbl, const MovTrackIndex& track)
{
    const size_t start = out.Begin("stbl");
    bool written = false;
    ForEachChild(stbl, [&](const Box& child) {
        // The old tables are dropped here, since the new ones take over all they would say about
        // the samples.
        if (IsSampleTable(child)) return;
        out.Bytes(child.data, child.Size());
        // The new tables directly follow the descriptions that their stsc entries refer to by
        // number.
        if (child.Is("stsd")) {
            WriteSampleTables(out, track);
            written = true;
        }
    });
    if (!written) throw MovFormatError("no sample descriptions");
    out.End(start);
}

// Copies box, its children rebuilt by rewrite(child) where it gives true.
template <class Rewrite>
void CopyRewriting(BoxWriter& out, const Box& box, Rewrite rewrite)
{
    // A rewrite that gives true has already written its replacement to the same out, so nothing is
    // added for that child. The box's size is worked out anew, as its children may have grown.
    const size_t start = out.Begin(box.header.type.c_str());
    ForEachChild(box, [&](const Box& child) {
        if (!rewrite(child)) out.Bytes(child.data, child.Size());
    });
    out.End(start);
}

struct CompletedTrak {
    std::vector<uint8_t> bytes;
    uint64_t duration = 0;  // in the movie's time scale
};

CompletedTrak CompleteTrak(const Box& trak, uint32_t movieScale, const std::vector<MovTrackIndex>& tracks,
                           const MovTrackEdit& edit)
{
    // All values are worked out before anything is written: tkhd usually stands ahead of mdia, yet
    // its duration depends on the media's time scale and samples.
    const Box tkhd = Child(trak, "tkhd");
    const TimedHeader trackHeader = ReadTimedHeader(tkhd, TKHD_MIDDLE);
    const uint32_t trackId = ReadU32At(trackHeader.middle);
    const Box mdia = Child(trak, "mdia");
    const TimedHeader mediaHeader = ReadTimedHeader(Child(mdia, "mdhd"), MDHD_MIDDLE);
    const uint32_t mediaScale = ReadU32At(mediaHeader.middle);
    if (mediaScale == 0) throw MovFormatError("a track without a time scale");

    // Stands in for a track that no fragment mentioned. Its trak is kept, with empty tables, no
    // edit list and a duration of 0.
    static const MovTrackIndex NO_SAMPLES;
    const MovTrackIndex* track = &NO_SAMPLES;
    for (const MovTrackIndex& candidate : tracks) {
        if (candidate.trackId == trackId) track = &candidate;
    }

    // The media's length, and the earliest time a sample of it is shown.
    uint64_t mediaDuration = 0;
    int64_t firstShown = std::numeric_limits<int64_t>::max();
    // Before a sample's duration is added, mediaDuration is its decode time. With durations of 100
    // and composition offsets of 200, 500 and 100, the samples are shown at 200, 600 and 300, so
    // firstShown is 200.
    for (const MovSample& sample : track->samples) {
        firstShown = std::min(firstShown, static_cast<int64_t>(mediaDuration) + sample.compositionOffset);
        mediaDuration += sample.duration;
    }

    std::vector<EditEntry> edits;
    uint64_t trackDuration = 0;
    if (!track->samples.empty()) {
        // skip is counted in units of skipRate a second: 1024 at 48000 becomes 512 in a media
        // scale of 24000. A rate of 0 means no skip and must not reach the division.
        const int64_t skip = edit.skipRate > 0 ? av_rescale_rnd(edit.skip, mediaScale, edit.skipRate, AV_ROUND_NEAR_INF) : 0;
        // The edit begins at the first sample shown, so the lead that reordering causes does not
        // delay the track. It is held at 0 or above because a media time of -1 would mark an empty
        // edit.
        const int64_t mediaTime = std::max<int64_t>(0, firstShown + std::max<int64_t>(0, skip));
        // The delay comes in millionths of a second: 500000 is 500 in a movie scale of 1000.
        const int64_t delay = av_rescale_rnd(std::max<int64_t>(0, edit.delay), movieScale, 1000000, AV_ROUND_NEAR_INF);
        if (delay > 0) edits.push_back({static_cast<uint64_t>(delay), -1});
        const int64_t shown = std::max<int64_t>(0, static_cast<int64_t>(mediaDuration) - mediaTime);
        // Rounded up so that the end of the media is not cut off: 90045 ticks at 90000 a second
        // are 1000.5 at 1000, which becomes 1001.
        const int64_t shownInMovie = av_rescale_rnd(shown, movieScale, mediaScale, AV_ROUND_UP);
        edits.push_back({static_cast<uint64_t>(shownInMovie), mediaTime});
        trackDuration = static_cast<uint64_t>(delay + shownInMovie);
    }

    BoxWriter out;
    const size_t start = out.Begin("trak");
    bool editsWritten = false;
    // Runs at an old edts and again at the mdia, and the flag lets only the first call write. The
    // contents of an old edts are never copied, so a trak ends up with one edit list at most.
    auto writeEdits = [&] {
        if (!editsWritten && !edits.empty()) WriteEdits(out, edits);
        editsWritten = true;
    };
    ForEachChild(trak, [&](const Box& child) {
        if (child.Is("tkhd")) {
            WriteTimedHeader(out, "tkhd", trackHeader, TKHD_MIDDLE, trackDuration);
        } else if (child.Is("edts")) {
            writeEdits();
        } else if (child.Is("mdia")) {
            writeEdits();  // where a header without edits would have had them
            CopyRewriting(out, child, [&](const Box& inMdia) {
                if (inMdia.Is("mdhd")) {
                    WriteTimedHeader(out, "mdhd", mediaHeader, MDHD_MIDDLE, mediaDuration);
                    return true;
                }
                // Other children of mdia are copied unchanged; only minf is opened, to reach the
                // stbl inside it.
                if (!inMdia.Is("minf")) return false;
                CopyRewriting(out, inMdia, [&](const Box& inMinf) {
                    if (!inMinf.Is("stbl")) return false;
                    WriteStbl(out, inMinf, *track);
                    return true;
                });
                return true;
            });
        } else {
            out.Bytes(child.data, child.Size());
        }
    });
    out.End(start);
    return CompletedTrak{out.Take(), trackDuration};
}

}  // namespace

std::vector<uint8_t> CompleteMovHeader(const std::vector<uint8_t>& moovBytes, const std::vector<MovTrackIndex>& tracks,
                                       const std::vector<MovTrackEdit>& edits)
{
    MovBox header;
    // The sizes must match exactly, so bytes after the moov are refused as well as a moov cut
    // short.
    if (!ReadMovBox(moovBytes.data(), moovBytes.size(), moovBytes.size(), &header) || header.type != "moov" ||
        header.size != moovBytes.size()) {
        throw MovFormatError("not a whole moov box");
    }
    const Box moov{moovBytes.data(), header};
    const TimedHeader movieHeader = ReadTimedHeader(Child(moov, "mvhd"), MVHD_MIDDLE);
    const uint32_t movieScale = ReadU32At(movieHeader.middle);
    if (movieScale == 0) throw MovFormatError("a movie without a time scale");

    std::vector<CompletedTrak> traks;
    uint64_t movieDuration = 0;
    ForEachChild(moov, [&](const Box& child) {
        if (!child.Is("trak")) return;
        const size_t index = traks.size();
        // Edits go with the traks by position in the moov, while samples are matched by track id.
        // A trak beyond the end of edits gets a default MovTrackEdit.
        traks.push_back(CompleteTrak(child, movieScale, tracks, index < edits.size() ? edits[index] : MovTrackEdit{}));
        movieDuration = std::max(movieDuration, traks.back().duration);
    });

    BoxWriter out;
    const size_t start = out.Begin("moov");
    size_t trak = 0;
    ForEachChild(moov, [&](const Box& child) {
        if (child.Is("mvhd")) {
            WriteTimedHeader(out, "mvhd", movieHeader, MVHD_MIDDLE, movieDuration);
        } else if (child.Is("trak")) {
            // This walk meets the traks in the same order as the one above, so a plain count finds
            // the finished bytes of each.
            out.Bytes(traks[trak].bytes.data(), traks[trak].bytes.size());
            ++trak;
        } else if (!child.Is("mvex")) {  // the fragments it announces are now plain media
            out.Bytes(child.data, child.Size());
        }
    });
    out.End(start);
    return out.Take();
}

// Gives 8 bytes, or 16 when size needs more than 32 bits. size is written as given, so it has to
// include this header, whichever length that turns out to be.
std::vector<uint8_t> MovMediaBoxHeader(uint64_t size)
{
    BoxWriter out;
    if (size <= MAX_32) {
        out.U32(static_cast<uint32_t>(size));
        out.Bytes(reinterpret_cast<const uint8_t*>("mdat"), 4);
    } else {
        out.U32(1);  // the size follows the type
        out.Bytes(reinterpret_cast<const uint8_t*>("mdat"), 4);
        out.U64(size);
    }
    return out.Take();
}

}  // namespace Quolin::Proc
