/*
 * Keeps cloned packets in arrival order together with a running byte total and the latest end
 * time, and trims from the front inside Push. Packets leave either through Pop, which gives
 * ownership away, or through Forget, which frees them and adds to the dropped time.
 */
#include "platform/media/SendQueue.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
}

namespace Quolin::Proc {

SendQueue::SendQueue(Limits limits, bool withVideo) : limits(limits), withVideo(withVideo) {}

SendQueue::~SendQueue() { Clear(); }

void SendQueue::Push(const AVPacket& packet, const Info& info)
{
    if (waitingForKey && !StartsGop(info)) {
        if (Counted(info)) dropped += info.duration;
        return;
    }
    waitingForKey = false;
    AVPacket* held = av_packet_clone(&packet);
    if (!held) throw std::bad_alloc();
    const size_t size = static_cast<size_t>(std::max(held->size, 0));
    try {
        entries.push_back({held, info, size});
    } catch (...) {
        // The clone is not in the queue yet, so nobody else would free it.
        av_packet_free(&held);
        throw;
    }
    bytes += size;
    newestEnd = std::max(newestEnd, info.time + info.duration);

    // With a 2 s limit and GOPs of 1 s, the key frame at 2.00 s lasting 0.04 s makes 2.04 s, so
    // the first GOP goes and 1.04 s stays.
    while (!entries.empty() && (Duration() > limits.maxDuration || bytes > limits.maxBytes)) {
        // The next GOP after the front; the front itself may be the rest of one being sent.
        size_t next = 1;
        while (next < entries.size() && !StartsGop(entries[next].info)) ++next;
        if (next == entries.size()) {
            // One GOP, still growing, is already too much: it goes, and so does the rest of it.
            DropFront(entries.size());
            waitingForKey = withVideo;
            break;
        }
        DropFront(next);
    }
    // Taken after trimming, so a brief overshoot within Push does not show.
    peakBytes = std::max(peakBytes, bytes);
}

bool SendQueue::Pop(Entry& entry)
{
    if (entries.empty()) return false;
    entry = entries.front();
    entries.pop_front();
    bytes -= entry.bytes;
    return true;
}

void SendQueue::DropToKeyFrame()
{
    size_t key = 0;
    while (key < entries.size() && !StartsGop(entries[key].info)) ++key;
    // With no key frame queued, key equals the size and everything goes.
    DropFront(key);
    if (entries.empty()) waitingForKey = withVideo;
}

void SendQueue::Clear()
{
    for (Entry& entry : entries) av_packet_free(&entry.packet);
    entries.clear();
    bytes = 0;
}

long long SendQueue::Duration() const
{
    return entries.empty() ? 0 : newestEnd - entries.front().info.time;
}

void SendQueue::DropFront(size_t count)
{
    // Erasing an entry does not free its packet, so Forget must run first.
    for (size_t i = 0; i < count; ++i) Forget(entries[i]);
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
}

void SendQueue::Forget(Entry& entry)
{
    if (Counted(entry.info)) dropped += entry.info.duration;
    bytes -= entry.bytes;
    av_packet_free(&entry.packet);
}

}  // namespace Quolin::Proc
