/*
 * Walks the top-level boxes of a fragmented file through the caller's read function and gathers
 * the runs of samples into one index per track. Run steps from box to box and hands each moof to
 * AddFragment, which hands each traf to AddTrackFragment. The moov has to come before any
 * fragment, because its trex defaults are copied into a track's state when the track is first met.
 * That state lasts across fragments and knows where the track's samples end, so that a later
 * decode time can be met.
 */
#include "platform/media/MovFragments.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "platform/media/MovBox.h"

namespace Quolin::Proc {

namespace {

// A fragmented file's header holds no sample tables, and a fragment's index a few bytes per
// sample: larger ones are not what this reads.
constexpr uint64_t MAX_HEADER_SIZE = 16 << 20;
constexpr uint64_t MAX_FRAGMENT_SIZE = 64 << 20;

// tfhd flags
constexpr uint32_t BASE_DATA_OFFSET = 0x1;
constexpr uint32_t DESCRIPTION_INDEX = 0x2;
constexpr uint32_t DEFAULT_DURATION = 0x8;
constexpr uint32_t DEFAULT_SIZE = 0x10;
constexpr uint32_t DEFAULT_FLAGS = 0x20;
constexpr uint32_t BASE_IS_MOOF = 0x20000;
// trun flags
constexpr uint32_t DATA_OFFSET = 0x1;
constexpr uint32_t FIRST_SAMPLE_FLAGS = 0x4;
constexpr uint32_t SAMPLE_DURATION = 0x100;
constexpr uint32_t SAMPLE_SIZE = 0x200;
constexpr uint32_t SAMPLE_FLAGS = 0x400;
constexpr uint32_t SAMPLE_COMPOSITION_OFFSET = 0x800;
// sample flags
constexpr uint32_t NON_SYNC_SAMPLE = 0x10000;

// A track's defaults: of its trex, then of the tfhd of the fragment at hand.
struct Defaults {
    uint32_t description = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// What is kept of a track from one fragment to the next. It names its MovTrackIndex by position,
// as index.tracks may move its elements when it grows.
struct TrackState {
    size_t index = 0;  // in MovFileIndex::tracks
    Defaults defaults;
    uint64_t decodeEnd = 0;  // where the samples so far end, in the media time scale
};

// Good for one Run, which moves the index out. The read function is held by reference and must
// outlive the object.
class Indexer {
public:
    Indexer(const MovReadBack& read, uint64_t fileSize) : read(read), fileSize(fileSize) {}

    MovFileIndex Run()
    {
        uint64_t offset = 0;
        while (offset < fileSize) {
            uint8_t head[16];
            // 16 bytes cover the longest header. Near the end of the file fewer may come, and 8
            // are enough for a box with a 32-bit size.
            const size_t count = read(offset, head, sizeof head);
            MovBox box;
            if (!ReadMovBox(head, count, fileSize - offset, &box)) throw MovFormatError("a box does not fit in the file");
            // A filled index.moov marks the header as found, so a second moov is stepped over.
            if (box.type == "moov" && index.moov.empty()) {
                index.moovOffset = offset;
                index.moov = ReadWhole(offset, box, MAX_HEADER_SIZE);
                ReadTrackDefaults();
            } else if (box.type == "moof") {
                if (index.moov.empty()) throw MovFormatError("a fragment before the header");
                const std::vector<uint8_t> moof = ReadWhole(offset, box, MAX_FRAGMENT_SIZE);
                AddFragment(moof, offset);
            }
            // Boxes of other types, the media among them, are passed without being read.
            // ReadMovBox has held the size to what is left, so offset ends exactly at fileSize.
            offset += box.size;
        }
        if (index.moov.empty()) throw MovFormatError("no header");
        index.end = offset;
        // A member is not moved by a plain return; without std::move all the samples would be
        // copied.
        return std::move(index);
    }

private:
    std::vector<uint8_t> ReadWhole(uint64_t offset, const MovBox& box, uint64_t limit)
    {
        // Tested before the vector is made, so that a large size field does not lead to a large
        // allocation.
        if (box.size > limit) throw MovFormatError("a " + box.type + " box too large to read back");
        std::vector<uint8_t> bytes(static_cast<size_t>(box.size));
        if (read(offset, bytes.data(), bytes.size()) != bytes.size()) throw MovFormatError("a box cut short");
        return bytes;
    }

    void ReadTrackDefaults()
    {
        const std::vector<uint8_t>& moov = index.moov;
        ForEachMovChild(moov.data(), moov.size(), [&](size_t offset, const MovBox& box) {
            if (box.type != "mvex") return;
            ForEachMovChild(moov.data() + offset, box.size, [&](size_t inner, const MovBox& child) {
                if (child.type != "trex") return;
                // The offsets nest: offset counts from the moov and inner from the mvex. With the
                // mvex at 1000, the trex at 8 inside it and an 8-byte header, the fields start at
                // 1016.
                MovReader fields(moov.data() + offset + inner + child.headerSize, child.size - child.headerSize);
                fields.Skip(4);  // version and flags
                const uint32_t trackId = fields.U32();
                Defaults& defaults = trexDefaults[trackId];
                defaults.description = fields.U32();
                defaults.duration = fields.U32();
                defaults.size = fields.U32();
                defaults.flags = fields.U32();
            });
        });
    }

    // Finds the track's state, or makes it from the trex defaults along with an empty entry in
    // index.tracks. The reference stays valid while other tracks are added, as a std::map does not
    // move its elements.
    TrackState& Track(uint32_t trackId)
    {
        auto found = tracks.find(trackId);
        if (found != tracks.end()) return found->second;
        TrackState state;
        state.index = index.tracks.size();
        const auto trex = trexDefaults.find(trackId);
        if (trex != trexDefaults.end()) state.defaults = trex->second;
        index.tracks.push_back(MovTrackIndex{trackId, {}, {}});
        return tracks.emplace(trackId, state).first->second;
    }

    void AddFragment(const std::vector<uint8_t>& moof, uint64_t moofOffset)
    {
        uint64_t dataEnd = moofOffset;  // where the data of the traf before ends
        bool firstTraf = true;
        ForEachMovChild(moof.data(), moof.size(), [&](size_t offset, const MovBox& box) {
            if (box.type != "traf") return;
            // A traf that names no base of its own starts where the data of the traf before it
            // ended, and the first one at the moof.
            dataEnd = AddTrackFragment(moof.data() + offset, static_cast<size_t>(box.size), moofOffset,
                                       firstTraf ? moofOffset : dataEnd);
            firstTraf = false;
        });
    }

    // Gives where the fragment's data of this track ends.
    uint64_t AddTrackFragment(const uint8_t* traf, size_t size, uint64_t moofOffset, uint64_t implicitBase)
    {
        TrackState* track = nullptr;
        Defaults defaults;
        uint64_t base = implicitBase;
        bool hasDecodeTime = false;
        uint64_t decodeTime = 0;
        // Runs are only noted during the walk and read after it, when base, defaults and decode
        // time are known in whatever order the boxes came.
        std::vector<std::pair<const uint8_t*, size_t>> runs;
        ForEachMovChild(traf, size, [&](size_t offset, const MovBox& box) {
            MovReader fields(traf + offset + box.headerSize, box.size - box.headerSize);
            if (box.type == "tfhd") {
                const uint32_t flags = fields.U32() & 0xffffff;
                track = &Track(fields.U32());
                // A copy, since what the tfhd overrides holds for this traf alone and must not
                // reach the track's next fragment.
                defaults = track->defaults;
                if (flags & BASE_DATA_OFFSET) {
                    base = fields.U64();
                } else if (flags & BASE_IS_MOOF) {
                    base = moofOffset;
                }
                // The optional fields have no tags: each is there only when its flag is set, so
                // they must be read in just this order.
                if (flags & DESCRIPTION_INDEX) defaults.description = fields.U32();
                if (flags & DEFAULT_DURATION) defaults.duration = fields.U32();
                if (flags & DEFAULT_SIZE) defaults.size = fields.U32();
                if (flags & DEFAULT_FLAGS) defaults.flags = fields.U32();
            } else if (box.type == "tfdt") {
                const bool wide = fields.U32() >> 24 == 1;
                decodeTime = fields.Field(wide);
                hasDecodeTime = true;
            } else if (box.type == "trun") {
                runs.emplace_back(traf + offset + box.headerSize, static_cast<size_t>(box.size) - box.headerSize);
            }
        });
        if (runs.empty()) return base;
        if (!track) throw MovFormatError("a track fragment without its header");
        MovTrackIndex& out = index.tracks[track->index];
        // A track's first samples have none before them to adjust, so their decode time is left
        // unused.
        if (hasDecodeTime && !out.samples.empty()) MeetDecodeTime(*track, out, decodeTime);

        uint64_t dataEnd = base;
        for (const auto& [at, runSize] : runs) {
            MovReader fields(at, runSize);
            const uint32_t flags = fields.U32() & 0xffffff;
            const uint32_t count = fields.U32();
            // A run without a data offset follows the run before it, or starts at the base when it
            // is the first.
            uint64_t offset = dataEnd;
            // The offset is signed: 0xFFFFFFF8 is widened to -8, and the unsigned sum then wraps
            // to base - 8.
            if (flags & DATA_OFFSET) offset = base + static_cast<int64_t>(static_cast<int32_t>(fields.U32()));
            const bool hasFirstFlags = flags & FIRST_SAMPLE_FLAGS;
            const uint32_t firstFlags = hasFirstFlags ? fields.U32() : 0;
            // The bytes each sample takes up in the run. With only the duration and size flags set
            // that is 8, so 80 bytes left allow a count of at most 10; checking this first keeps
            // the reserve below in proportion to the box.
            const size_t perSample = 4 * (((flags & SAMPLE_DURATION) != 0) + ((flags & SAMPLE_SIZE) != 0) +
                                          ((flags & SAMPLE_FLAGS) != 0) + ((flags & SAMPLE_COMPOSITION_OFFSET) != 0));
            if (perSample && count > fields.Left() / perSample) throw MovFormatError("a run of more samples than it holds");
            if (count == 0) continue;
            // Samples of the default size must fit in the file too, before any is made.
            if (!(flags & SAMPLE_SIZE) && (defaults.size == 0 || count > fileSize / defaults.size)) {
                throw MovFormatError("a run of more samples than the file holds");
            }
            out.samples.reserve(out.samples.size() + count);
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < count; ++i) {
                MovSample sample;
                sample.duration = flags & SAMPLE_DURATION ? fields.U32() : defaults.duration;
                sample.size = flags & SAMPLE_SIZE ? fields.U32() : defaults.size;
                uint32_t sampleFlags = flags & SAMPLE_FLAGS ? fields.U32() : defaults.flags;
                // The sample's own flags have been read all the same, which keeps the reader in
                // step for the fields that follow.
                if (i == 0 && hasFirstFlags) sampleFlags = firstFlags;
                if (flags & SAMPLE_COMPOSITION_OFFSET) sample.compositionOffset = static_cast<int32_t>(fields.U32());
                sample.sync = !(sampleFlags & NON_SYNC_SAMPLE);
                bytes += sample.size;
                track->decodeEnd += sample.duration;
                out.samples.push_back(sample);
            }
            // The offset is tested first, so that the subtraction cannot wrap below zero.
            if (offset > fileSize || bytes > fileSize - offset) throw MovFormatError("samples beyond the end of the file");
            out.chunks.push_back(MovChunk{offset, count, defaults.description});
            dataEnd = offset + bytes;
        }
        return dataEnd;
    }

    // The last sample before a fragment lasts until the fragment's decode time, as far as it
    // can: to at least one tick.
    static void MeetDecodeTime(TrackState& track, MovTrackIndex& out, uint64_t decodeTime)
    {
        // The caller sees to it that there is a last sample. If it starts at 900 and lasts 100, a
        // decode time of 1050 makes it last 150, one of 950 makes it 50, and one of 900 leaves it
        // a single tick. A gap too long for the 32-bit duration changes nothing.
        MovSample& last = out.samples.back();
        const uint64_t lastStart = track.decodeEnd - last.duration;
        if (decodeTime == track.decodeEnd || decodeTime - lastStart > std::numeric_limits<uint32_t>::max()) return;
        const uint64_t duration = decodeTime > lastStart ? decodeTime - lastStart : 1;
        last.duration = static_cast<uint32_t>(duration);
        track.decodeEnd = lastStart + duration;
    }

    const MovReadBack& read;
    const uint64_t fileSize;
    MovFileIndex index;
    std::map<uint32_t, Defaults> trexDefaults;
    std::map<uint32_t, TrackState> tracks;
};

}  // namespace

MovFileIndex IndexMovFile(const MovReadBack& read, uint64_t fileSize) { return Indexer(read, fileSize).Run(); }

}  // namespace Quolin::Proc
