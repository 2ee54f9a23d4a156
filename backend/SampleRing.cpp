/*
 * Holds sound in a fixed circle of bytes, in whole samples: Append writes behind the newest, Take
 * copies out from the oldest. start and fill locate the unread bytes, while written and taken are
 * running sample counts that differ by what is unread. Nothing here locks; PulseCapture calls it
 * under its mutex.
 */
#include "backend/SampleRing.h"

#include <algorithm>
#include <cstring>

namespace Quolin::Backend {

SampleRing::SampleRing(std::size_t bytes, std::size_t bytesPerSample)
    : bytesPerSample(bytesPerSample), ring(bytes - bytes % bytesPerSample)
{
}

long long SampleRing::Append(const void* data, std::size_t bytes)
{
    bytes -= bytes % bytesPerSample;
    written += static_cast<long long>(bytes / bytesPerSample);
    const auto* bytesIn = static_cast<const uint8_t*>(data);
    std::size_t lost = 0;
    if (bytes > ring.size()) {
        // Longer than the ring: only its last ring's worth can stay, and nothing before it.
        lost = fill + bytes - ring.size();
        if (bytesIn) bytesIn += bytes - ring.size();
        bytes = ring.size();
        start = 0;
        fill = 0;
    } else if (bytes > ring.size() - fill) {
        // The reader is that far behind: the oldest sound makes room.
        lost = bytes - (ring.size() - fill);
        // With room for 12 bytes, 8 held and 8 coming, lost is 4: start moves on by 4 and the new
        // bytes fit exactly.
        start = (start + lost) % ring.size();
        fill -= lost;
    }
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t at = (start + fill) % ring.size();
        const std::size_t count = std::min(bytes - done, ring.size() - at);
        // libpulse reports a hole in the stream as null data with a length; zeros keep the sample
        // count in step with time.
        if (bytesIn) {
            std::memcpy(ring.data() + at, bytesIn + done, count);
        } else {
            std::memset(ring.data() + at, 0, count);
        }
        fill += count;
        done += count;
    }
    const long long lostSamples = static_cast<long long>(lost / bytesPerSample);
    // Dropped samples count as taken, so taken remains the position of the oldest sample held,
    // from which PulseCapture::Read works out a frame's time.
    taken += lostSamples;
    return lostSamples;
}

std::size_t SampleRing::Take(void* into, std::size_t bytes)
{
    bytes = std::min(bytes - bytes % bytesPerSample, fill);
    auto* bytesOut = static_cast<uint8_t*>(into);
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t count = std::min(bytes - done, ring.size() - start);
        std::memcpy(bytesOut + done, ring.data() + start, count);
        start = (start + count) % ring.size();
        fill -= count;
        done += count;
    }
    taken += static_cast<long long>(bytes / bytesPerSample);
    return bytes;
}

}  // namespace Quolin::Backend
