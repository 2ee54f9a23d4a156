#pragma once
// SendQueue: the encoded packets that wait for a network connection, bounded in media time and
// in bytes. A link slower than the stream, or one that is down, fills it; then it drops whole
// GOPs from its front (every packet from the oldest up to the next key frame of the video,
// the sound of that stretch with it), so that what is sent always starts at a key frame and
// stays within a few seconds of live, and memory stays within the bound whatever the link
// does. When the newest GOP alone is over the bound, it goes too, and so does everything
// that comes until the next key frame. Without video, every packet is a key frame.
//
//   SendQueue queue({2000000, 32 << 20}, true);      // 2 s, 32 MiB; the stream has video
//   queue.Push(packet, {1, true, key, time, duration});   // takes a reference of its own
//   SendQueue::Entry next;
//   if (queue.Pop(next)) { ... av_packet_free(&next.packet); }
//
// Times are microseconds on one line for all streams. The dropped time is counted on the
// video (on the sound without video): "3.2 s dropped" means 3.2 s of pictures not sent.
//
// Threads: none of its own, and no lock: its owner serialises every call.

#include <cstddef>
#include <deque>

struct AVPacket;

namespace Quolin::Proc {

class SendQueue {
public:
    struct Limits {
        long long maxDuration;  // us from the oldest packet's time to the newest's end
        size_t maxBytes;        // of the packets' data
    };

    // What the queue knows of a packet.
    struct Info {
        int stream = 0;
        bool video = false;
        bool key = false;       // a video key frame; ignored for sound
        long long time = 0;     // us: its decoding time
        long long duration = 0; // us
    };

    struct Entry {
        AVPacket* packet = nullptr;  // owned by the entry's holder
        Info info;
        size_t bytes = 0;
    };

    // withVideo: the stream has pictures, whose key frames the queue cuts at.
    SendQueue(Limits limits, bool withVideo);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Queues a reference to packet, then drops from the front what is over the limits.
    // Throws std::bad_alloc when no reference can be made.
    void Push(const AVPacket& packet, const Info& info);
    // The oldest packet, handed over (the caller frees it); false when empty.
    bool Pop(Entry& entry);
    // Drops everything before the oldest key frame, and waits for the next key frame when
    // none is queued: where a new connection starts.
    void DropToKeyFrame();
    // Drops everything, counted as dropped.
    void DropAll() { DropFront(entries.size()); }
    // Forgets everything, uncounted.
    void Clear();

    bool Empty() const { return entries.empty(); }
    size_t Bytes() const { return bytes; }
    size_t PeakBytes() const { return peakBytes; }
    // us from the oldest packet's time to the newest end; 0 when empty.
    long long Duration() const;
    // us of the counted stream dropped so far.
    long long Dropped() const { return dropped; }

private:
    bool Counted(const Info& info) const { return info.video == withVideo; }
    bool StartsGop(const Info& info) const { return !withVideo || (info.video && info.key); }
    void DropFront(size_t count);
    void Forget(Entry& entry);

    const Limits limits;
    const bool withVideo;
    std::deque<Entry> entries;
    size_t bytes = 0;
    size_t peakBytes = 0;
    long long newestEnd = 0;
    long long dropped = 0;
    bool waitingForKey = false;  // packets are dropped as they come until the next key frame
};

}  // namespace Quolin::Proc
