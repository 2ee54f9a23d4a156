#pragma once
// SampleRing: the sound a sound server sent that its reader has not taken yet, in a ring of a
// fixed size, for PulseCapture. When the reader falls that far behind, the oldest sound makes
// room, and the samples it loses are counted as taken: the count of samples taken stays the
// count of samples the server sent before the next one to read, so that its time is right.
//
//   SampleRing ring(2 * 48000 * 4, 4);                 // two seconds of 48 kHz stereo s16
//   if (ring.Append(data, bytes) > 0) lost = true;    // the oldest made room
//   const long long first = ring.Taken();              // the next sample's number
//   ring.Take(frame, 3840);
//
// Threads: one at a time (PulseCapture holds its mutex).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quolin::Backend {

class SampleRing {
public:
    // bytes: the ring's size, a whole number of samples of bytesPerSample each (all channels).
    SampleRing(std::size_t bytes, std::size_t bytesPerSample);

    // Puts bytes of data at the end (null data: silence, for a hole the server knows of);
    // a partial sample at the end is left out. Gives how many samples were lost to make room:
    // the oldest ones, or, of a piece longer than the whole ring, all but its last ring's worth.
    long long Append(const void* data, std::size_t bytes);
    // Moves up to bytes (whole samples) from the start into into; gives how many it moved.
    std::size_t Take(void* into, std::size_t bytes);

    std::size_t Fill() const { return fill; }
    // Samples put in, ever, lost ones too.
    long long Written() const { return written; }
    // Samples taken out or lost, ever: the number of the next one to take.
    long long Taken() const { return taken; }

private:
    const std::size_t bytesPerSample;
    std::vector<uint8_t> ring;  // its size is fixed
    std::size_t start = 0;
    std::size_t fill = 0;
    long long written = 0;
    long long taken = 0;
};

}  // namespace Quolin::Backend
