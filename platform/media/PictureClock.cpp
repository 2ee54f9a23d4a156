/*
 * Rescales microseconds to encoder ticks, rounding to the nearest; only Stamp changes state.
 */
#include "platform/media/PictureClock.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};

}  // namespace

int64_t PictureClock::Stamp(long long time)
{
    int64_t stamp = av_rescale_q(time, MICROSECONDS, timeBase);
    // In a 1/30 time base, times 33333 and 40000 both rescale to 1, so the second gets 2.
    if (started && stamp <= last) stamp = last + 1;
    started = true;
    last = stamp;
    return stamp;
}

int64_t PictureClock::Duration(long long duration, int64_t fallback) const
{
    return duration > 0 ? std::max<int64_t>(1, av_rescale_q(duration, MICROSECONDS, timeBase)) : fallback;
}

}  // namespace Quolin::Proc
