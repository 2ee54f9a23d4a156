/*
 * Measures peak levels of sound frames and keeps them for readers on other threads. Add reduces a
 * frame to one peak, then enters it into the overall peak and into each time slice the frame
 * touches. The slices form a ring of ten entries reused in turn, each tagged with its slice
 * number, so PeakOfLastSecond can tell current entries from left-over ones.
 */
#include "host/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace Quolin::Host {

namespace {

// The peak of count samples of type Sample at data, as a fraction of full scale.
template <class Sample>
float PeakOfSamples(const uint8_t* data, int count)
{
    const auto* samples = reinterpret_cast<const Sample*>(data);
    if constexpr (std::is_floating_point_v<Sample>) {
        double highest = 0;
        // A NaN sample is skipped: std::max keeps its first argument when the comparison with the
        // second is false.
        for (int i = 0; i < count; ++i) highest = std::max(highest, std::fabs(static_cast<double>(samples[i])));
        return static_cast<float>(highest);
    } else if constexpr (std::is_same_v<Sample, uint8_t>) {
        int highest = 0;
        // Unsigned samples are silent at 128, so 0 gives 128/128 = 1 and 255 gives 127/128.
        for (int i = 0; i < count; ++i) highest = std::max(highest, std::abs(int(samples[i]) - 128));
        return static_cast<float>(highest) / 128.0f;
    } else {
        // Widened, so that the most negative value has a magnitude too.
        long double highest = 0;
        for (int i = 0; i < count; ++i) {
            highest = std::max(highest, std::fabs(static_cast<long double>(samples[i])));
        }
        // Divides by the magnitude of the lowest value: for 16 bits, -32768 gives exactly 1 and
        // 32767 a little less.
        return static_cast<float>(highest / -static_cast<long double>(std::numeric_limits<Sample>::min()));
    }
}

float PeakOfPlane(AVSampleFormat format, const uint8_t* data, int count)
{
    // Planar formats map to their packed counterparts, so one case serves both layouts; a format
    // not listed counts as silence.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return PeakOfSamples<uint8_t>(data, count);
    case AV_SAMPLE_FMT_S16:
        return PeakOfSamples<int16_t>(data, count);
    case AV_SAMPLE_FMT_S32:
        return PeakOfSamples<int32_t>(data, count);
    case AV_SAMPLE_FMT_S64:
        return PeakOfSamples<int64_t>(data, count);
    case AV_SAMPLE_FMT_FLT:
        return PeakOfSamples<float>(data, count);
    case AV_SAMPLE_FMT_DBL:
        return PeakOfSamples<double>(data, count);
    default:
        return 0;
    }
}

}  // namespace

float LevelMeter::PeakOf(const AVFrame& samples)
{
    const auto format = static_cast<AVSampleFormat>(samples.format);
    const int channels = samples.ch_layout.nb_channels;
    if (!samples.extended_data || channels <= 0 || samples.nb_samples <= 0) return 0;
    // Packed sound has all channels interleaved in plane 0, so 480 stereo samples are read there
    // as 960 values.
    if (!av_sample_fmt_is_planar(format)) {
        return PeakOfPlane(format, samples.extended_data[0], samples.nb_samples * channels);
    }
    float highest = 0;
    for (int channel = 0; channel < channels; ++channel) {
        highest = std::max(highest, PeakOfPlane(format, samples.extended_data[channel], samples.nb_samples));
    }
    return highest;
}

double LevelMeter::Dbfs(float peak)
{
    // Silence is answered before the logarithm; a peak of 0.5 gives about -6 dB.
    if (peak <= 0) return -std::numeric_limits<double>::infinity();
    return 20 * std::log10(static_cast<double>(peak));
}

void LevelMeter::Add(const AVFrame& samples, long long time, long long duration)
{
    const float framePeak = PeakOf(samples);
    // The end is exclusive: time 250000 with duration 100000 touches slices 2 and 3, but from
    // 200000 it touches slice 2 alone. Negative times count as 0, and a frame without duration
    // still gets one slice.
    const long long first = std::max(0LL, time) / SLICE;
    const long long last = std::max(first, (std::max(0LL, time + duration) - 1) / SLICE);
    std::lock_guard<std::mutex> lock(mutex);
    peak = std::max(peak, framePeak);
    // Slices older than a second before the last are of no use.
    for (long long slice = std::max(first, last - SLICES + 1); slice <= last; ++slice) {
        const auto index = static_cast<size_t>(slice % SLICES);
        // Slice 23 shares entry 3 with slice 13, so the older peak is cleared before the new one
        // is entered.
        if (sliceNumbers[index] != slice) {
            sliceNumbers[index] = slice;
            slicePeaks[index] = 0;
        }
        slicePeaks[index] = std::max(slicePeaks[index], framePeak);
    }
    latestSlice = std::max(latestSlice, last);
}

float LevelMeter::PeakOfLastSecond() const
{
    std::lock_guard<std::mutex> lock(mutex);
    float highest = 0;
    for (size_t index = 0; index < SLICES; ++index) {
        // After a gap in the sound, old entries are still in the ring. With latestSlice 23, the
        // numbers 14 to 23 count; the first test leaves out unused entries.
        if (sliceNumbers[index] >= 0 && sliceNumbers[index] > latestSlice - SLICES) {
            highest = std::max(highest, slicePeaks[index]);
        }
    }
    return highest;
}

float LevelMeter::Peak() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return peak;
}

}  // namespace Quolin::Host
