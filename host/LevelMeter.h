#pragma once
// LevelMeter: the peak level of the sound recorded, over the last second and over the whole
// recording, so that the progress line shows at once a microphone that is silent or too
// loud. Seconds are the sound's own (its frames' times), not the clock's.
//
//   LevelMeter meter;
//   meter.Add(*frame->GetAVFrame(), frame->GetTime(), frame->GetDuration());   // each frame
//   std::cerr << LevelMeter::Dbfs(meter.PeakOfLastSecond()) << " dBFS";
//
// Threads: Add on the one thread that passes the sound on (the encoder's reading thread);
// the peaks may be read on any thread.

#include <array>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

namespace Quolin::Host {

class LevelMeter {
public:
    // The sound of samples, from time for duration (us), in any of FFmpeg's sample formats;
    // frames come in time order. No allocation.
    void Add(const AVFrame& samples, long long time, long long duration);
    // The highest sample value as a fraction of full scale (1: full scale; floating-point
    // sound may go beyond); 0 before any sound.
    float PeakOfLastSecond() const;
    float Peak() const;

    // A peak in decibels relative to full scale: 0 at full scale, -inf for silence.
    static double Dbfs(float peak);
    // The highest absolute sample value of samples, as a fraction of full scale.
    static float PeakOf(const AVFrame& samples);

private:
    static constexpr long long SLICE = 100000;  // us
    static constexpr int SLICES = 10;           // one second

    static std::array<long long, SLICES> Unused()
    {
        std::array<long long, SLICES> numbers{};
        numbers.fill(-1);
        return numbers;
    }

    mutable std::mutex mutex;
    std::array<float, SLICES> slicePeaks{};  // guarded by mutex
    // guarded by mutex: the slice (time / SLICE) whose peak each entry holds; -1: none.
    std::array<long long, SLICES> sliceNumbers = Unused();
    long long latestSlice = -1;  // guarded by mutex
    float peak = 0;              // guarded by mutex
};

}  // namespace Quolin::Host
