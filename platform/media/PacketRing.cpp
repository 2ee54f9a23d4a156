// The ring of encoded packets: one list per stream under one lock, cut at the key frames of
// the cut stream.

#include "platform/media/PacketRing.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include <glog/logging.h>

#include "platform/media/CoreManager.h"
#include "platform/media/IFormatFile.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};

// Lets a unique_ptr own a packet; av_packet_free also drops the reference the packet holds on its
// data.
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

// The ring's own deep copy of a stream's description. It is shared as const between the ring and
// its snapshots, so it lives until the last of them is gone; copying is deleted because two owners
// would free the parameters twice.
struct PacketRing::Stream {
    Stream() = default;
    ~Stream() { avcodec_parameters_free(&parameters); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    AVCodecParameters* parameters = nullptr;  // owned
    AVRational timeBase{0, 1};
    AVRational frameRate{0, 1};
};

// One kept packet with its times worked out in advance. After Push has filled it, it is only
// shared as const, so snapshots read it without the lock, and the ring can drop it while a
// snapshot still holds its data.
class PacketRing::Entry {
public:
    Entry() = default;
    ~Entry() { av_packet_free(&packet); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    AVPacket* packet = nullptr;  // owned: a reference to the pushed packet's data
    int stream = 0;
    long long pts = 0;    // in the stream's time base
    long long start = 0;  // us
    long long end = 0;    // us
    long long order = 0;  // us: the decoding time, which orders the streams' packets in a file
    long long bytes = 0;  // as the bound counts it
    unsigned long long number = 0;  // in its stream, from 1: a gap shows what the ring dropped
    bool key = false;
};

PacketRing::Snapshot::Snapshot() = default;
PacketRing::Snapshot::~Snapshot() = default;
PacketRing::Snapshot::Snapshot(Snapshot&&) noexcept = default;
PacketRing::Snapshot& PacketRing::Snapshot::operator=(Snapshot&&) noexcept = default;

// Uses the snapshot up: once the header is attempted, packets ends up empty on success and on
// failure, so a second call throws. A failure while the streams are being added leaves the packets
// in place and does not abort the muxer.
void PacketRing::Snapshot::WriteTo(IMuxer& muxer)
{
    if (packets.empty()) throw std::logic_error("An empty snapshot of a packet ring has nothing to write");
    const auto& kept = *streams;
    std::vector<int> indexes;
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& described = kept[i];
        AVRational frameRate = described->frameRate;
        if (frameRate.num <= 0 && described->parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A picture's duration, in the stream's time base, gives the rate.
            for (const auto& entry : packets) {
                if (entry->stream == static_cast<int>(i) && entry->packet->duration > 0) {
                    // With a duration of 3600 in a time base of 1/90000, the product is 1/25 and
                    // its inverse the rate 25/1. Streams given through Begin have no frame rate
                    // and rely on this.
                    frameRate = av_inv_q(av_mul_q({static_cast<int>(entry->packet->duration), 1}, described->timeBase));
                    break;
                }
            }
        }
        const int index = muxer.AddStream();
        muxer.CopyStreamParameters(index, described->parameters, described->timeBase, frameRate);
        indexes.push_back(index);
    }
    try {
        muxer.WriteHeader();
        // The key frame the snapshot starts at goes to 0; every stream moves by as much.
        const AVRational keyBase = kept[static_cast<size_t>(cutStream)]->timeBase;
        std::vector<AVRational> fileBases;
        std::vector<long long> offsets;
        for (size_t i = 0; i < kept.size(); ++i) {
            // Read only after WriteHeader, because libavformat may change a stream's time base
            // while it writes the header.
            fileBases.push_back(muxer.GetStreamTimeBase(indexes[i]));
            // The same instant in each file's time base: a keyPts of 90000 in 1/90000 is 1 s, so a
            // stream in 1/48000 moves by 48000. One common shift keeps sound and picture together.
            offsets.push_back(av_rescale_q(keyPts, keyBase, fileBases.back()));
        }
        std::unique_ptr<AVPacket, PacketFree> scratch(av_packet_alloc());
        if (!scratch) throw std::bad_alloc();
        for (std::shared_ptr<const Entry>& entry : packets) {
            const auto stream = static_cast<size_t>(entry->stream);
            // The times are changed on a scratch reference, since the ring or another snapshot may
            // share the entry.
            CheckFFmpeg(av_packet_ref(scratch.get(), entry->packet), "Cannot write a kept packet to",
                        muxer.GetPath().str());
            entry.reset();  // the file's copy is all that is needed of it now
            // Rescaled first, as the offsets are in the file's time base. With reordered pictures
            // the key frame's dts lies below its pts and so becomes negative here.
            av_packet_rescale_ts(scratch.get(), kept[stream]->timeBase, fileBases[stream]);
            if (scratch->pts != AV_NOPTS_VALUE) scratch->pts -= offsets[stream];
            if (scratch->dts != AV_NOPTS_VALUE) scratch->dts -= offsets[stream];
            scratch->stream_index = indexes[stream];
            muxer.WritePacket(scratch.get());  // takes the contents
        }
    } catch (...) {
        packets.clear();
        muxer.Abort();
        throw;
    }
    // The loop has left null pointers behind; clearing them makes a later call see an empty
    // snapshot.
    packets.clear();
    muxer.Finish();
}

void PacketRing::Snapshot::WriteTo(const boost::intrusive_ptr<Core::IDataOutput>& output, const std::string& formatName)
{
    auto formatFile = IFormatFile::Create();
    formatFile->SetFormatName(formatName);
    WriteTo(*CoreManager::Instance().GetMuxerFactory()->CreateMuxer(formatFile, output));
}

boost::intrusive_ptr<PacketRing> PacketRing::Create(const Limits& limits)
{
    if (limits.duration <= 0 || limits.bytes <= 0) {
        throw std::invalid_argument("A packet ring needs a duration and a size above 0");
    }
    return new PacketRing(limits);
}

PacketRing::PacketRing(const Limits& limits) : limits(limits) {}

PacketRing::~PacketRing() = default;

// Builds the whole description before taking the lock and checks under it that none was set. The
// ring is cut at the first video stream, or at stream 0 when there is no video.
void PacketRing::SetStreams(const std::vector<StreamSpec>& streams)
{
    if (streams.empty()) throw std::invalid_argument("A packet ring needs at least one stream");
    auto made = std::make_shared<std::vector<std::shared_ptr<const Stream>>>();
    int cut = -1;
    for (const StreamSpec& described : streams) {
        if (!described.parameters || described.timeBase.num <= 0 || described.timeBase.den <= 0) {
            throw std::invalid_argument("A stream of a packet ring needs its codec parameters and time base");
        }
        auto stream = std::make_shared<Stream>();
        stream->parameters = avcodec_parameters_alloc();
        if (!stream->parameters) throw std::bad_alloc();
        CheckFFmpeg(avcodec_parameters_copy(stream->parameters, described.parameters), "Cannot keep the streams of", "");
        stream->timeBase = described.timeBase;
        stream->frameRate = described.frameRate;
        if (cut < 0 && described.parameters->codec_type == AVMEDIA_TYPE_VIDEO) cut = static_cast<int>(made->size());
        made->push_back(std::move(stream));
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (specs) throw std::logic_error("The streams of a packet ring are given once");
    held.resize(made->size());
    // The lowest value means that nothing has come yet, so WaitUntil keeps waiting for a stream
    // until its first packet.
    reached.assign(made->size(), std::numeric_limits<long long>::min());
    pushedCount.assign(made->size(), 0);
    cutStream = std::max(cut, 0);
    // Set last: if an allocation above throws, the ring still counts as having no streams.
    specs = std::move(made);
}

// Keeps a reference to the packet and then trims the ring, first to the duration, then to the
// bytes. The lock is taken twice: briefly to fetch the stream's description, then to insert the
// finished entry. Bad arguments, a missing time or a push after the end throw.
void PacketRing::Push(int stream, const AVPacket* packet)
{
    if (!packet) throw std::invalid_argument("A packet ring cannot keep a null packet");
    std::shared_ptr<const Stream> described;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!specs) throw std::logic_error("A packet ring takes packets once it has its streams");
        if (stream < 0 || stream >= static_cast<int>(specs->size())) {
            throw std::invalid_argument("A packet ring has no stream " + std::to_string(stream));
        }
        described = (*specs)[static_cast<size_t>(stream)];
    }
    // A missing pts or dts is replaced by the other for the ring's own reckoning only; the kept
    // packet still lacks it, and WriteTo leaves it unset.
    const long long pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts == AV_NOPTS_VALUE) throw std::invalid_argument("A packet ring cannot keep a packet without a time");
    const long long dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;

    // Made before the lock is taken: a snapshot or a figure never waits for an allocation.
    auto entry = std::make_shared<Entry>();
    entry->packet = av_packet_alloc();
    if (!entry->packet) throw std::bad_alloc();
    CheckFFmpeg(av_packet_ref(entry->packet, packet), "Cannot keep a packet of", "a packet ring");
    entry->stream = stream;
    entry->pts = pts;
    entry->start = av_rescale_q(pts, described->timeBase, MICROSECONDS);
    // A negative duration counts as 0. In 1/90000, a pts of 180000 with a duration of 3600 gives a
    // start of 2000000 and an end of 2040000.
    entry->end = av_rescale_q(pts + std::max<long long>(packet->duration, 0), described->timeBase, MICROSECONDS);
    entry->order = av_rescale_q(dts, described->timeBase, MICROSECONDS);
    entry->key = packet->flags & AV_PKT_FLAG_KEY;
    // The bound counts a fixed overhead and the side data besides the payload, so it follows
    // memory more closely than the stream's size.
    entry->bytes = std::max(packet->size, 0) + PACKET_OVERHEAD;
    for (int i = 0; i < packet->side_data_elems; ++i) entry->bytes += static_cast<long long>(packet->side_data[i].size);

    std::lock_guard<std::mutex> lock(mutex);
    if (ended) throw std::logic_error("A packet ring takes no packets after its streams have ended");
    const auto index = static_cast<size_t>(stream);
    // A maximum, because reordered pictures arrive with ends that go back and forth. It moves
    // before the key frame check, so a packet left out still advances the waiters.
    reached[index] = std::max(reached[index], entry->end);
    // Numbered also when left out, so that a snapshot sees the hole.
    entry->number = ++pushedCount[index];
    if (stream == cutStream) {
        if (waitingForKey && !entry->key) {
            ++dropped;  // nothing decodes from it
            pushed.notify_all();
            return;
        }
        waitingForKey = false;
    }
    bytes += entry->bytes;
    ++packets;
    held[index].push_back(std::move(entry));

    // The duration: a group goes once the next still leaves the duration after it.
    auto& cut = held[static_cast<size_t>(cutStream)];
    const long long newest = reached[static_cast<size_t>(cutStream)];
    // With a limit of 10 s, key frames at 0, 4 and 8 s and the stream at 14 s, the group at 0 goes
    // because the next starts at 4 <= 14 - 10; the group at 4 stays because 8 > 4. The ring thus
    // holds the duration and up to about a group more.
    for (;;) {
        auto next = std::find_if(cut.begin() + (cut.empty() ? 0 : 1), cut.end(), [](const auto& e) { return e->key; });
        if (next == cut.end() || (*next)->start > newest - limits.duration) break;
        DropFrontGroup();
        // A group dropped here leaves at least the full duration held, so the byte limit no longer
        // shortens the ring.
        bytesBound = false;
    }
    if (!cut.empty()) {
        TrimOthers(cut.front()->start);
    } else {
        // No picture to cut at yet: the others keep their own duration.
        for (size_t other = 0; other < held.size(); ++other) {
            // Each stream is measured against its own latest end. This also applies after the byte
            // limit has emptied the cut stream, until its next key frame.
            while (!held[other].empty() && held[other].front()->end <= reached[other] - limits.duration) {
                bytes -= held[other].front()->bytes;
                --packets;
                held[other].pop_front();
            }
        }
    }

    // The bytes: the oldest groups go, then the group being filled, then the others' oldest.
    while (bytes > limits.bytes) {
        const long long before = packets;
        const bool another = !cut.empty() && std::any_of(cut.begin() + 1, cut.end(), [](const auto& e) { return e->key; });
        if (another) {
            DropFrontGroup();
        } else if (!cut.empty()) {
            DropAll(cut);
            // The rest of this group refers to pictures just dropped, so Push leaves it out until
            // a key frame comes. The packet being pushed may be among those dropped.
            waitingForKey = true;
        } else {
            // The oldest packet of any stream.
            std::deque<std::shared_ptr<const Entry>>* oldest = nullptr;
            for (auto& list : held) {
                if (!list.empty() && (!oldest || list.front()->order < oldest->front()->order)) oldest = &list;
            }
            if (!oldest) break;
            bytes -= oldest->front()->bytes;
            --packets;
            oldest->pop_front();
        }
        // Counts what the byte limit cost, including the other streams' packets trimmed along with
        // a group; packets that leave by age are not counted.
        dropped += before - packets;
        bytesBound = HeldDuration() < limits.duration;
    }
    // Measured after trimming, so the peak does not exceed the limit.
    peakBytes = std::max(peakBytes, bytes);
    pushed.notify_all();
}

// Needs the lock held. The first packet goes unconditionally, as it is normally the key frame at
// which the loop would otherwise stop at once. Afterwards the cut stream is empty or starts at a
// key frame; where every packet is a key, a group is one packet.
void PacketRing::DropFrontGroup()
{
    auto& cut = held[static_cast<size_t>(cutStream)];
    if (cut.empty()) return;
    do {
        bytes -= cut.front()->bytes;
        --packets;
        cut.pop_front();
    } while (!cut.empty() && !cut.front()->key);
    if (!cut.empty()) TrimOthers(cut.front()->start);
}

// Needs the lock held. For a cut at 4000000, a packet ending at 4000000 goes and one ending at
// 4010000 stays, even if it began earlier.
void PacketRing::TrimOthers(long long from)
{
    // What ends by the cut goes; a packet that reaches over it stays until the next.
    for (size_t other = 0; other < held.size(); ++other) {
        if (static_cast<int>(other) == cutStream) continue;
        auto& list = held[other];
        while (!list.empty() && list.front()->end <= from) {
            bytes -= list.front()->bytes;
            --packets;
            list.pop_front();
        }
    }
}

// Keeps bytes and packets in step with the list; the caller counts the loss in dropped.
void PacketRing::DropAll(std::deque<std::shared_ptr<const Entry>>& list)
{
    for (const auto& entry : list) bytes -= entry->bytes;
    packets -= static_cast<long long>(list.size());
    list.clear();
}

// Needs the lock held and the streams set. Runs from the oldest held picture to the furthest end
// the cut stream has reached, and is 0 while no picture is held.
long long PacketRing::HeldDuration() const
{
    const auto& cut = held[static_cast<size_t>(cutStream)];
    if (cut.empty()) return 0;
    return reached[static_cast<size_t>(cutStream)] - cut.front()->start;
}

void PacketRing::Begin(const std::vector<IPacketOutput::Stream>& streams)
{
    std::vector<StreamSpec> specs;
    for (const IPacketOutput::Stream& stream : streams) specs.push_back({stream.parameters, stream.timeBase, {0, 1}});
    SetStreams(specs);
}

// Cannot throw into the caller: whatever Push refuses is counted as dropped, and only the first
// failure is logged, so a steady fault does not flood the log.
void PacketRing::WritePacket(const AVPacket& packet) noexcept
{
    try {
        Push(packet.stream_index, &packet);
    } catch (const std::exception& failure) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++dropped;
        }
        if (!failureSaid.exchange(true)) LOG(ERROR) << "The packet ring drops a packet it cannot keep: " << failure.what();
    }
}

// Wakes every waiter, since nothing further can arrive. Later pushes throw, but snapshots can
// still be taken.
void PacketRing::EndStreams()
{
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    pushed.notify_all();
}

// True once every stream has reached until, or the streams have ended, even short of it; false on
// timeout. One stream that stays silent holds the wait for its whole length.
bool PacketRing::WaitUntil(long long until, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return pushed.wait_for(lock, timeout, [&] {
        if (ended) return true;
        if (!specs) return false;
        return std::all_of(reached.begin(), reached.end(), [&](long long end) { return end >= until; });
    });
}

// Does not wait for until: it takes what the ring holds now. Cut sorts and filters after the lock
// is released, so that work does not hold up Push.
PacketRing::Snapshot PacketRing::Take(long long duration, long long until) const
{
    Snapshot snapshot = Reserve(duration, until);
    long long end;
    {
        std::lock_guard<std::mutex> lock(mutex);
        end = TakeNewer(snapshot);
    }
    Cut(snapshot, end);
    return snapshot;
}

// Takes shared hold of the packets already there, so the ring may drop them before Complete adds
// the rest. The taken numbers record how far each stream was followed.
PacketRing::Snapshot PacketRing::Reserve(long long duration, long long until) const
{
    Snapshot snapshot;
    snapshot.duration = duration;
    snapshot.until = until;
    std::lock_guard<std::mutex> lock(mutex);
    if (!specs) return snapshot;  // Complete takes the streams once they are known
    snapshot.streams = specs;
    snapshot.cutStream = cutStream;
    snapshot.taken.assign(held.size(), 0);
    const auto& cut = held[static_cast<size_t>(cutStream)];
    // From the latest key frame that leaves the duration before until; the oldest when the
    // end is not known yet (Cut finds the key frame then).
    size_t first = 0;
    // With key frames at 0, 4 and 8 s, a duration of 5 s and until at 10 s, the bound is 5 s and
    // the key frame at 4 s is chosen.
    for (size_t i = 0; until != NO_END && i < cut.size() && cut[i]->start <= until - duration; ++i) {
        if (cut[i]->key) first = i;
    }
    const long long from = first < cut.size() ? cut[first]->start : std::numeric_limits<long long>::min();
    for (size_t stream = 0; stream < held.size(); ++stream) {
        const auto& list = held[stream];
        const size_t begin = static_cast<int>(stream) == cutStream ? first : 0;
        for (size_t i = begin; i < list.size() && (until == NO_END || list[i]->start < until); ++i) {
            if (static_cast<int>(stream) == cutStream || list[i]->start >= from) snapshot.packets.push_back(list[i]);
            // Advances also past packets skipped as too early; otherwise TakeNewer would add them
            // as new.
            snapshot.taken[stream] = list[i]->number;
        }
    }
    return snapshot;
}

// Fills the snapshot with whatever has arrived even when the wait times out; the result only tells
// whether until was reached. A snapshot reserved before the streams were known gets them here,
// with nothing taken yet.
bool PacketRing::Complete(Snapshot& snapshot, std::chrono::milliseconds timeout) const
{
    const bool reachedUntil = snapshot.until == NO_END || WaitUntil(snapshot.until, timeout);
    long long end;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!specs) return reachedUntil;
        if (!snapshot.streams) {
            snapshot.streams = specs;
            snapshot.cutStream = cutStream;
            snapshot.taken.assign(held.size(), 0);
        }
        end = TakeNewer(snapshot);
    }
    Cut(snapshot, end);
    return reachedUntil;
}

// Needs the lock held. Appends what came after the snapshot's latest packets and returns the time
// up to which the streams can be followed without a hole, at most until.
long long PacketRing::TakeNewer(Snapshot& snapshot) const
{
    long long end = snapshot.until == NO_END ? std::numeric_limits<long long>::max() : snapshot.until;
    for (size_t stream = 0; stream < held.size(); ++stream) {
        const auto& list = held[stream];
        // The packets after the snapshot's latest, which are at the back.
        auto next = std::upper_bound(list.begin(), list.end(), snapshot.taken[stream],
                                     [](unsigned long long number, const auto& entry) { return number < entry->number; });
        // A packet the ring dropped (or left out) before the snapshot had it: the stream stops
        // there.
        const bool following = snapshot.taken[stream] != 0;
        // Everything newer was pushed but is no longer held. A stream with nothing taken has no
        // gap, as it may begin at any number.
        bool gap = following && next == list.end() && pushedCount[stream] > snapshot.taken[stream];
        for (; next != list.end() && (snapshot.until == NO_END || (*next)->start < snapshot.until); ++next) {
            // With 10 taken and 14 the next one held, 11 to 13 are lost: the stream stops, and the
            // snapshot ends no later than packet 10 does.
            if (following && (*next)->number != snapshot.taken[stream] + 1) {
                gap = true;
                break;
            }
            snapshot.packets.push_back(*next);
            snapshot.taken[stream] = (*next)->number;
        }
        // Where the stream has come, as far as the snapshot can follow it.
        if (gap) {
            for (auto packet = snapshot.packets.rbegin(); packet != snapshot.packets.rend(); ++packet) {
                if ((*packet)->stream == static_cast<int>(stream)) {
                    end = std::min(end, (*packet)->end);
                    break;
                }
            }
        } else if (!list.empty() || snapshot.taken[stream] != 0) {
            // The slowest stream decides: video at 10 s and sound at 9.8 s end the snapshot at 9.8
            // s. A stream that never delivered is passed over, as its lowest value would empty the
            // snapshot.
            end = std::min(end, reached[stream]);
        }
    }
    return end;
}

// Works on the snapshot alone, without the lock. Chooses the starting key frame, removes what lies
// outside and puts the rest in file order.
void PacketRing::Cut(Snapshot& snapshot, long long end)
{
    auto& packets = snapshot.packets;
    const int cut = snapshot.cutStream;
    // The cut stream's packets in decoding order, up to the first that begins at the end or
    // later (what follows may refer to it), from the latest key frame that leaves the
    // duration before the end, else the first key frame.
    std::vector<std::shared_ptr<const Entry>> pictures;
    for (const auto& packet : packets) {
        if (packet->stream == cut) pictures.push_back(packet);
    }
    std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a->number < b->number; });
    const Entry* origin = nullptr;
    unsigned long long stop = std::numeric_limits<unsigned long long>::max();
    // If a picture at 120 ms is decoded before one at 40 ms and the end is 100 ms, both go,
    // because the later one may need the first.
    for (const auto& picture : pictures) {
        if (picture->start >= end) {
            stop = picture->number;
            break;
        }
        // The first key frame is taken in any case, so a short recording still gives a snapshot.
        // With key frames at 0, 4 and 8 s, an end of 9.8 s and a duration of 5 s, 4 <= 4.8
        // replaces 0 and 8 does not, giving 5.8 s.
        if (picture->key && (!origin || picture->start <= end - snapshot.duration)) origin = picture.get();
    }
    // Without a key frame before the end nothing could be decoded, so the snapshot becomes empty,
    // and WriteTo refuses it.
    if (!origin || origin->start >= end) {
        packets.clear();
        snapshot.start = snapshot.end = 0;
        return;
    }
    const long long start = origin->start;
    const unsigned long long first = origin->number;
    snapshot.keyPts = origin->pts;
    packets.erase(std::remove_if(packets.begin(), packets.end(),
                                 [&](const auto& packet) {
                                     // The cut stream is filtered by number, not time, so pictures
                                     // decoded after the key frame but shown before it stay; the
                                     // other streams are filtered by their start.
                                     if (packet->stream == cut) return packet->number < first || packet->number >= stop;
                                     return packet->start < start || packet->start >= end;
                                 }),
                  packets.end());
    snapshot.start = start;
    snapshot.end = end;
    // In the order a file interleaves them; a stream's own order stays.
    std::stable_sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
}

// Read under one lock, so the figures belong together. Before the streams are set there is no list
// to measure, hence the duration of 0.
PacketRing::Figures PacketRing::GetFigures() const
{
    std::lock_guard<std::mutex> lock(mutex);
    Figures figures;
    figures.duration = specs ? HeldDuration() : 0;
    figures.bytes = bytes;
    figures.peakBytes = peakBytes;
    figures.packets = packets;
    figures.dropped = dropped;
    figures.bytesBound = bytesBound;
    figures.ended = ended;
    return figures;
}

}  // namespace Quolin::Proc
