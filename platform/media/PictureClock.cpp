/*
 * Turns picture times in microseconds into encoder time stamps. A clock is driven either through
 * Stamp or through Place; both keep their progress in the same started and last, so one clock must
 * not mix them. Place also sets first, the origin that the slot conversions read, so it has to run
 * before them.
 */
#include "platform/media/PictureClock.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};

}  // namespace

PictureClock::PictureClock(AVRational timeBase, AVRational rate) : timeBase(timeBase)
{
    if (rate.num > 0 && rate.den > 0) this->rate = rate;
}

AVRational PictureClock::RateOf(const Core::Rational& rate)
{
    if (rate.numerator() <= 0 || rate.denominator() <= 0) return AVRational{0, 1};
    if (rate.numerator() <= INT_MAX && rate.denominator() <= INT_MAX) {
        return AVRational{static_cast<int>(rate.numerator()), static_cast<int>(rate.denominator())};
    }
    // A term too large for int is approximated by a fraction whose terms stay within 2^30.
    return av_d2q(boost::rational_cast<double>(rate), 1 << 30);
}

int64_t PictureClock::Stamp(long long time)
{
    int64_t stamp = av_rescale_q(time, MICROSECONDS, timeBase);
    // At 1/90000, pictures at 0 and 5 us both rescale to 0; the second gets 1.
    if (started && stamp <= last) stamp = last + 1;
    started = true;
    last = stamp;
    return stamp;
}

int64_t PictureClock::Duration(long long duration, int64_t fallback) const
{
    return duration > 0 ? std::max<int64_t>(1, av_rescale_q(duration, MICROSECONDS, timeBase)) : fallback;
}

int64_t PictureClock::SlotOf(long long time) const
{
    // (time - first) / period, to the nearest slot: the period is rate.den / rate.num s.
    return av_rescale_rnd(time - first, rate.num, static_cast<int64_t>(rate.den) * 1000000, AV_ROUND_NEAR_INF);
}

PictureClock::Placement PictureClock::Place(long long time)
{
    Placement placement;
    if (!started) {
        started = true;
        first = time;
        last = 0;
        return placement;
    }
    placement.slot = SlotOf(time);
    // At 30/s from 0, after 40000 us took slot 1, 45000 us rounds to 1 again and is dropped;
    // 100000 us gets slot 3 with one repeat.
    if (placement.slot <= last) {
        placement.dropped = true;
        placement.slot = last;
        return placement;
    }
    placement.repeats = placement.slot - last - 1;
    last = placement.slot;
    return placement;
}

long long PictureClock::SlotTime(int64_t slot) const
{
    return first + av_rescale_rnd(slot, static_cast<int64_t>(rate.den) * 1000000, rate.num, AV_ROUND_NEAR_INF);
}

int64_t PictureClock::SlotStamp(int64_t slot) const
{
    // Computed from the slot number, so rounding never accumulates: at 1/1000 and 30/s the offsets
    // are 33, 67, 100.
    return av_rescale_q(first, MICROSECONDS, timeBase) + av_rescale_q_rnd(slot, av_inv_q(rate), timeBase, AV_ROUND_NEAR_INF);
}

int64_t PictureClock::SlotsUntil(int64_t slot, long long end) const { return std::max<int64_t>(1, SlotOf(end) - slot); }

int64_t PictureClock::StampOf(long long end) const { return av_rescale_q(end, MICROSECONDS, timeBase); }

}  // namespace Quolin::Proc
