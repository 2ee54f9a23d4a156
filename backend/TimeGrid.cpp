#include "backend/TimeGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Quolin::Backend {
namespace {

// A generated picture is skipped once it is later than this many frame times, as a camera
// whose driver holds that many pictures for a reader that falls behind.
constexpr long long GENERATOR_BUFFERED_PICTURES = 4;
// Live pictures this far off their frame grid are stamped afresh.
constexpr long long VIDEO_RESYNC_THRESHOLD = 100000;
// How long the device's times are given to settle after each anchoring.
constexpr long long AUDIO_SETTLING_TIME = 2000000;

// Microseconds from the start to frame index at rate frames (or samples) per second.
long long TimeOfIndex(long long index, const Core::Rational& rate)
{
    return av_rescale(index, 1000000LL * rate.denominator(), rate.numerator());
}

}  // namespace

PictureGrid::PictureGrid(Core::Rational frameRate) : frameRate(frameRate) {}

long long PictureGrid::TimeOf(long long index) const
{
    return TimeOfIndex(index, frameRate);
}

PictureGrid::Slot PictureGrid::Take()
{
    Slot slot;
    slot.time = origin + TimeOf(next);
    slot.duration = origin + TimeOf(next + 1) - slot.time;
    slot.number = next;
    ++next;
    return slot;
}

void PictureGrid::Start(long long upTime)
{
    started = true;
    origin = upTime;
    next = 0;
}

PictureGrid::Slot PictureGrid::NextGenerated()
{
    return Take();
}

void PictureGrid::Withdraw()
{
    --next;
}

bool PictureGrid::TooLate(const Slot& slot, long long now)
{
    return now > slot.time + GENERATOR_BUFFERED_PICTURES * slot.duration;
}

PictureGrid::Placement PictureGrid::PlaceLive(long long taken)
{
    Placement placement;
    if (!started) {
        if (!holding) {
            holding = true;
            heldTaken = taken;
            placement.action = Action::Hold;
            return placement;
        }
        Start(std::max(heldTaken, taken - TimeOf(1)));
        holding = false;
        placement.held = Take();
    }
    const double period = 1e6 / boost::rational_cast<double>(frameRate);
    long long slot = std::max(next, std::llround(static_cast<double>(taken - origin) / period));
    if (std::llabs(origin + TimeOf(slot) - taken) > VIDEO_RESYNC_THRESHOLD) {
        if (taken < origin + TimeOf(next)) {
            // Taken before the last picture's end, as pictures come that a device faster than
            // its rate, or a grabber catching up after a stall, delivers: anchored on it the
            // time line would go back.
            placement.action = Action::Skip;
            placement.slot = Slot{taken, TimeOf(1), 0};
            return placement;
        }
        origin = taken;
        slot = 0;
    }
    next = slot;
    placement.action = Action::Push;
    placement.slot = Take();
    return placement;
}

std::optional<PictureGrid::Slot> PictureGrid::ReleaseHeld()
{
    if (!holding) return std::nullopt;
    holding = false;
    Start(heldTaken);
    return Take();
}

void SoundCount::Start(long long upTime)
{
    started = true;
    origin = upTime;
    counted = 0;
    settledOffset = 0;
}

SoundCount::Time SoundCount::NextGenerated(int sampleRate, long long samples)
{
    const Core::Rational rate(sampleRate);
    Time time;
    time.time = origin + TimeOfIndex(counted, rate);
    time.duration = origin + TimeOfIndex(counted + samples, rate) - time.time;
    counted += samples;
    return time;
}

SoundCount::Placed SoundCount::PlaceLive(long long taken, bool lost, int sampleRate, long long samples)
{
    const Core::Rational rate(sampleRate);
    Placed placed;
    if (!started) {
        placed.anchor = Anchor::First;
    } else if (lost) {
        placed.anchor = Anchor::Lost;
    }
    if (placed.anchor != Anchor::Kept) Start(taken);
    const long long count = TimeOfIndex(counted, rate);
    placed.time = NextGenerated(sampleRate, samples);
    if (count < AUDIO_SETTLING_TIME) {
        settledOffset = taken - (origin + count);
    } else {
        // The device's clock, jitter, drift and all; the duration stays the samples'.
        placed.time.time = taken - settledOffset;
    }
    return placed;
}

}  // namespace Quolin::Backend
