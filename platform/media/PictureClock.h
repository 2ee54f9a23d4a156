#pragma once
// PictureClock: the one place where a picture's time on its stream's line (microseconds)
// becomes the time stamp its encoder takes (pts, in the encoder's time base). The video
// encoded stream asks it for every picture it reads and sends what it answers.
//
// A stream with a frame rate is written at that rate, constantly, as players and editors
// expect of a file that says it has one: the time from its first picture on is cut into
// slots of one frame period, and each slot gets one picture. A picture goes into the slot
// its time is nearest to; a slot whose picture was lost (skipped on its way, or never made
// by a device that fell behind) repeats the picture before it, and a picture whose slot is
// already taken is left out. At the end the last picture fills the slots up to its own end.
//
//   PictureClock clock(AVRational{1, 90000}, AVRational{30, 1});
//   const PictureClock::Placement place = clock.Place(picture->GetTime());
//   if (!place.dropped) ... send the picture before for place.repeats more slots, then this
//                           one at clock.SlotStamp(place.slot) ...
//
// Without a frame rate each picture keeps its own time: the stamps strictly increase, a
// picture whose time, rescaled, does not move past the last stamp (two pictures within one
// tick of each other, or one stamped back by a jittery clock) getting the tick after it, so
// that no picture is lost to the encoder, which refuses a stamp that does not move forward.
//
//   PictureClock clock(AVRational{1, 90000});
//   work->pts = clock.Stamp(picture->GetTime());                     // 0 us -> 0
//   const int64_t ticks = clock.Duration(picture->GetDuration(), frameTicks);
//
// The stages before it give each picture its time: the back end stamps it with the up-time
// it was taken at (on its grid), the capture stream moves it onto the consumer's line, and a
// host may cut the last one at the recording's length (see IData.h). After it, the stream
// processor rescales the packets from the encoder's time base to the container stream's. A
// host that counts the repeated slots asks a clock of its own the same questions on the same
// pictures.
//
// Pure arithmetic, nothing read or touched. Threads: one at a time (the encoding thread's).

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/foundation/Rational.h"

namespace Quolin::Proc {

class PictureClock {
public:
    // Pictures at their own times.
    explicit PictureClock(AVRational timeBase) : timeBase(timeBase) {}
    // Pictures in the slots of rate (frames a second); a rate of 0 or less: at their own times.
    PictureClock(AVRational timeBase, AVRational rate);

    // A stream's frame rate as libavcodec takes it (0/1 for none).
    static AVRational RateOf(const Core::Rational& rate);

    bool HasRate() const { return rate.num > 0 && rate.den > 0; }

    // Without a rate: the stamp of the next picture, which begins at time (us): time in the
    // time base, or one tick past the last stamp when that is not later.
    int64_t Stamp(long long time);
    // How many ticks a picture lasting duration (us) covers: at least one; fallback when the
    // picture tells no duration (0 or less).
    int64_t Duration(long long duration, int64_t fallback) const;

    // With a rate: where the next picture, which begins at time (us), goes.
    struct Placement {
        int64_t slot = 0;      // from 0, the first picture's
        int64_t repeats = 0;   // slots before it without a picture, to be filled with the one before it
        bool dropped = false;  // its slot has a picture already: it is left out
    };
    Placement Place(long long time);
    // Where slot begins, in the time base and in us.
    int64_t SlotStamp(int64_t slot) const;
    long long SlotTime(int64_t slot) const;
    // How many slots, from slot on, a picture placed there that ends at end (us) fills: those
    // it covers at least half of, and at least its own.
    int64_t SlotsUntil(int64_t slot, long long end) const;
    // end (us) in the time base.
    int64_t StampOf(long long end) const;

private:
    // The slot time (us) is nearest to.
    int64_t SlotOf(long long time) const;

    AVRational timeBase;
    AVRational rate{0, 1};
    bool started = false;
    int64_t last = 0;     // the last stamp (without a rate) or slot (with one) given, once started
    long long first = 0;  // us: the first picture's time, where slot 0 begins
};

}  // namespace Quolin::Proc
