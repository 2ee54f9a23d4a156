/*
 * Multiplies samples in place by a gain that depends only on their position in the fade, so all
 * channels of one moment are scaled alike. The public function picks the sample type from the
 * format, FadeAs walks the samples, and Scale applies the gain.
 */
#include "platform/media/SoundFade.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Quolin::Proc {

namespace {

template <class Sample>
void Scale(Sample& sample, double gain)
{
    // Unsigned 8-bit sound rests at 128, so the distance from there is scaled: 228 at gain 0.5
    // becomes 178.
    if constexpr (std::is_same_v<Sample, uint8_t>) {
        sample = static_cast<uint8_t>(std::lround(128 + (sample - 128) * gain));
    } else if constexpr (std::is_floating_point_v<Sample>) {
        sample = static_cast<Sample>(sample * gain);
    } else {
        sample = static_cast<Sample>(std::lround(sample * gain));
    }
}

template <class Sample>
void FadeAs(uint8_t* const* planes, bool planar, int channels, int first, int count, Fade fade)
{
    for (int i = 0; i < count; ++i) {
        // From silence at the fade's outer end to full at its inner end, smoothly at both.
        const double rising = 0.5 - 0.5 * std::cos(M_PI * (i + 0.5) / count);
        const double gain = fade == Fade::In ? rising : 1.0 - rising;
        for (int channel = 0; channel < channels; ++channel) {
            Sample* samples = reinterpret_cast<Sample*>(planar ? planes[channel] : planes[0]);
            // Interleaved stereo with first 10, i 2 and channel 1 gives index 25.
            const int at = planar ? first + i : (first + i) * channels + channel;
            Scale(samples[at], gain);
        }
    }
}

}  // namespace

// At 48000 Hz this is 240 samples.
int FadeSamples(int rate) { return static_cast<int>(std::max<long long>(1, FADE_DURATION * rate / 1000000)); }

void FadeSamples(uint8_t* const* planes, AVSampleFormat format, int channels, int first, int count, Fade fade)
{
    if (count <= 0 || channels <= 0) return;
    const bool planar = av_sample_fmt_is_planar(format);
    // The packed form lets planar and interleaved variants share a case.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: FadeAs<uint8_t>(planes, planar, channels, first, count, fade); break;
    case AV_SAMPLE_FMT_S16: FadeAs<int16_t>(planes, planar, channels, first, count, fade); break;
    case AV_SAMPLE_FMT_S32: FadeAs<int32_t>(planes, planar, channels, first, count, fade); break;
    case AV_SAMPLE_FMT_S64: FadeAs<int64_t>(planes, planar, channels, first, count, fade); break;
    case AV_SAMPLE_FMT_FLT: FadeAs<float>(planes, planar, channels, first, count, fade); break;
    case AV_SAMPLE_FMT_DBL: FadeAs<double>(planes, planar, channels, first, count, fade); break;
    default: break;
    }
}

}  // namespace Quolin::Proc
