#pragma once
// PacketRing: the latest stretch of a recording's encoded packets, kept in memory so that it
// can be written to a file when something happened (a replay buffer). It is an output of a
// stream processor's packets (IPacketOutput), beside a file or alone (an encoder's
// SetPacketOutputs); a host takes the last seconds out of it as a Snapshot and writes that
// into a muxer of its own, on a thread of its own, while the ring goes on filling.
//
//   auto ring = PacketRing::Create({30000000, 256 << 20});   // the last 30 s, at most 256 MiB
//   auto processor = CreateStreamProcessor(streams, fileMuxer, {ring});   // or a null muxer
//   ...
//   PacketRing::Snapshot last = ring->Reserve(30000000, moment);   // at once, when asked
//   std::thread([ring, last = std::move(last)]() mutable {
//       ring->Complete(last, std::chrono::seconds(3));   // the packets up to moment too
//       last.WriteTo(Core::DataOutputFF::Create("replay.mkv"), FORMAT_MATROSKA);
//   });
//
// Streams. The ring holds the streams of one processor, given once (SetStreams, or Begin as
// an output) with their codec parameters, time bases and frame rates, before the first
// packet; a frame rate not given is taken from the pictures' durations when written. The first video
// stream is the ring's cut stream (the first stream when there is no video): the ring and
// every snapshot begin at one of its key frames, and the other streams are cut to the same
// instant. Packets of one stream come in decoding order, each stream's times in its time
// base.
//
// Bounds. The ring keeps the last Limits::duration of media, measured on the cut stream: it
// drops its oldest group of pictures (a key frame and what follows up to the next) once the
// next key frame still leaves the duration behind it, so it holds between the duration and
// the duration plus one group. It never holds more than Limits::bytes (the packets' data
// with a fixed allowance of PACKET_OVERHEAD for each): before that is exceeded the oldest
// groups go, even if the ring then holds less than the duration (Figures::bytesBound says
// so), and when the group being filled alone is too large, it goes too and the cut stream's
// packets are dropped up to its next key frame. The other streams' packets go with the
// group they belong to, from the front.
//
// Snapshots. Take(duration, until) gives what a file of the last duration up to until
// holds: from the latest key frame of the cut stream that leaves at least duration before
// the end (the oldest one held when the ring holds less), to the end, which is until or the
// end of the stream that has come least far, whichever is earlier; every stream is cut to
// the same two instants. The encoders give a moment's packets a little after it, and the
// ring may drop the oldest of what a snapshot needs meanwhile: Reserve takes what it holds
// of the stretch at once, and Complete adds the packets that come after, up to until, once
// they have come; the snapshot is then what Take would have given had the ring kept it all.
// A snapshot holds references to the packets' data, which live on
// while it does, also once the ring has dropped them: a snapshot being written costs memory
// beyond the ring's bound until WriteTo has written its packets (it lets go of each as soon
// as it is written). WriteTo puts the streams at 0 together: the key frame at 0, every
// packet shifted by the same time.
//
// As a processor's output it carries any codec, and what goes wrong in it (a packet it cannot
// keep: memory ran out) stays its own: the packet is counted dropped and said once (ERROR).
//
// Threads: every operation of the ring may be called from any thread at once: packets are
// pushed by the processor's writing thread while a host takes snapshots and reads figures.
// Push holds the ring's lock for a few list operations (what it keeps is made before);
// Take holds it while it copies the references it hands out, some microseconds for the
// thousands of packets of a minute, and sorts them after. WaitUntil waits without the lock.
// A Snapshot is a value that one thread at a time uses; WriteTo blocks for as long as writing
// the file takes, and the ring goes on meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/foundation/IRefCountable.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/IMuxer.h"
#include "platform/media/IPacketOutput.h"

struct AVCodecParameters;
struct AVPacket;

namespace Quolin::Proc {

class QUOLIN_INTERFACE PacketRing final : public virtual IPacketOutput {
    class Entry;    // one packet held
    struct Stream;  // one stream's specification

public:
    // What each packet counts for beyond its data: the packet, its buffer's bookkeeping and
    // padding, the ring's entry.
    static constexpr long long PACKET_OVERHEAD = 256;
    // Take's until when the end is wherever the streams have come.
    static constexpr long long NO_END = -1;

    struct Limits {
        long long duration = 0;  // us of media to keep, > 0
        long long bytes = 0;     // most the packets may take, > 0
    };

    struct StreamSpec {
        const AVCodecParameters* parameters;  // copied
        AVRational timeBase;                  // of the stream's packets
        AVRational frameRate;                 // of video; {0, 1} otherwise
    };

    struct Figures {
        long long duration = 0;   // us from the first key frame held to the end of the latest packet
        long long bytes = 0;      // held now, as the bound counts them
        long long peakBytes = 0;  // the most held at any time
        long long packets = 0;    // held now
        long long dropped = 0;    // packets dropped to keep within the bytes before the duration was full
        bool bytesBound = false;  // the bytes have cut the ring shorter than the duration
        bool ended = false;       // EndStreams was called
    };

    // A stretch of the ring, ready to be written as a file.
    class QUOLIN_INTERFACE Snapshot {
    public:
        Snapshot();
        ~Snapshot();
        Snapshot(Snapshot&&) noexcept;
        Snapshot& operator=(Snapshot&&) noexcept;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        bool Empty() const { return packets.empty(); }
        // us from the key frame it starts at to its end; 0 when empty.
        long long Length() const { return end - start; }
        // Where it starts and ends in the ring's media time (us).
        long long Start() const { return start; }
        long long End() const { return end; }
        size_t Packets() const { return packets.size(); }

        // Adds the streams to muxer (which must be fresh: nothing added, no header), writes
        // the header, every packet shifted so that the snapshot starts at 0, and the trailer:
        // a complete file. Lets go of each packet once it is written; the snapshot is empty
        // afterwards. Throws MediaError as the muxer does, std::logic_error for an empty
        // snapshot; after a failure the muxer is aborted (nothing more reaches its file).
        void WriteTo(IMuxer& muxer);
        // The same into a new muxer of the container formatName (FORMAT_MATROSKA, say) writing
        // output (Core::DataOutputFF). Throws as CreateMuxer does too.
        void WriteTo(const boost::intrusive_ptr<Core::IDataOutput>& output, const std::string& formatName);

    private:
        friend class PacketRing;

        std::shared_ptr<const std::vector<std::shared_ptr<const Stream>>> streams;
        std::vector<std::shared_ptr<const Entry>> packets;  // in decoding order by time, once cut
        int cutStream = 0;
        long long start = 0;     // us
        long long end = 0;       // us
        long long keyPts = 0;    // the first key frame's pts, in its stream's time base
        // Between Reserve and Complete: what was asked for, and by stream the number of the
        // latest packet taken (0: none).
        long long duration = 0;
        long long until = NO_END;
        std::vector<unsigned long long> taken;
    };

    // Throws std::invalid_argument unless both limits are above 0.
    static boost::intrusive_ptr<PacketRing> Create(const Limits& limits);

    const Limits& GetLimits() const { return limits; }

    // The streams the packets will come in, by index; once, before any packet. Throws
    // std::logic_error on a second call, std::invalid_argument for no streams or a stream
    // without parameters or time base.
    void SetStreams(const std::vector<StreamSpec>& streams);
    // Keeps a reference to packet's data (it stays the caller's) for stream, dropping what
    // the bounds no longer hold. A packet of the cut stream that cannot be decoded from (not
    // a key frame while the ring waits for one) is left out. Throws std::invalid_argument for
    // an unknown stream or a packet without a time, std::logic_error after EndStreams.
    void Push(int stream, const AVPacket* packet);
    // No more packets come (the processor has finished or failed); what is held stays, and
    // waiters wake.
    void EndStreams();

    // Waits until every stream has come up to until (us of media: the end of its latest
    // packet), or the streams have ended, or timeout has passed; true unless the time ran out.
    bool WaitUntil(long long until, std::chrono::milliseconds timeout) const;
    // The last duration (us) up to until (NO_END: as far as every stream has come), from a
    // key frame, as Snapshots above says; empty when the ring holds no key frame before until.
    Snapshot Take(long long duration, long long until = NO_END) const;
    // What the ring holds now of the last duration up to until, for Complete to finish; not
    // to be written before.
    Snapshot Reserve(long long duration, long long until) const;
    // Waits as WaitUntil does for the snapshot's until, adds the packets that came since
    // Reserve (up to a packet the ring dropped before the snapshot had it: the snapshot ends
    // there), and cuts it as Take does; true unless the time ran out, the snapshot then
    // ending where the streams had come.
    bool Complete(Snapshot& snapshot, std::chrono::milliseconds timeout) const;

    Figures GetFigures() const;

    // IPacketOutput: SetStreams, Push and EndStreams for a processor.
    bool Carries(const std::string&) const override { return true; }
    std::string GetName() const override { return "the packet ring"; }
    void Begin(const std::vector<IPacketOutput::Stream>& streams) override;
    void WritePacket(const AVPacket& packet) noexcept override;
    void End() noexcept override { EndStreams(); }

private:
    explicit PacketRing(const Limits& limits);
    ~PacketRing() override;

    // These five with mutex held.
    void DropFrontGroup();
    void TrimOthers(long long from);
    void DropAll(std::deque<std::shared_ptr<const Entry>>& list);
    long long HeldDuration() const;
    // Adds to snapshot the packets after the ones it has, up to its until, each stream up to
    // a gap; gives the end it can have: until, or where the streams have come if earlier (us).
    long long TakeNewer(Snapshot& snapshot) const;
    // Cuts snapshot to [the key frame that leaves its duration before end, end).
    static void Cut(Snapshot& snapshot, long long end);

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const Limits limits;
    mutable std::mutex mutex;
    mutable std::condition_variable pushed;
    // The streams' specifications, fixed by SetStreams; shared with snapshots.
    std::shared_ptr<const std::vector<std::shared_ptr<const Stream>>> specs;  // guarded by mutex
    std::vector<std::deque<std::shared_ptr<const Entry>>> held;  // guarded by mutex; by stream
    std::vector<long long> reached;  // guarded by mutex; us: the end of each stream's latest packet
    std::vector<unsigned long long> pushedCount;  // guarded by mutex; by stream: the latest packet's number
    int cutStream = 0;               // guarded by mutex
    bool waitingForKey = true;       // guarded by mutex; the cut stream's next packet must be a key frame
    long long bytes = 0;             // guarded by mutex
    long long peakBytes = 0;         // guarded by mutex
    long long packets = 0;           // guarded by mutex
    long long dropped = 0;           // guarded by mutex
    bool bytesBound = false;         // guarded by mutex
    bool ended = false;              // guarded by mutex
    std::atomic<bool> failureSaid{false};  // a packet it could not keep has been said
};

}  // namespace Quolin::Proc
