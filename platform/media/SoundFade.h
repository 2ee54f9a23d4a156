#pragma once
// Fading sound in and out, for the seams where sound that did not follow on meets: a pause's
// (what came before it and what came after), and the edges of silence made up for sound that
// was lost. Sound that jumps there clicks; faded out and in over a few milliseconds it goes
// quiet and comes back without one.
//
//   FadeSamples(frame->extended_data, format, channels, 0, FADE_SAMPLES(rate), Fade::In);
//
// Pure functions over samples; any thread.

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdint>

namespace Quolin::Proc {

// How long a fade lasts.
constexpr long long FADE_DURATION = 5000;  // us

// The samples a fade lasts at rate (at least 1).
int FadeSamples(int rate);

enum class Fade { In, Out };

// Scales count samples of planes (as format lays them out, channels of them), from sample
// first on, by a raised cosine from silence to full (In) or back (Out). Formats other than
// the usual integer and floating-point ones are left as they are.
void FadeSamples(uint8_t* const* planes, AVSampleFormat format, int channels, int first, int count, Fade fade);

}  // namespace Quolin::Proc
