#pragma once
// PictureClock: the one place where a picture's time on its stream's line (microseconds)
// becomes the time stamp its encoder takes (pts, in the encoder's time base). The video
// encoded stream asks it for every picture it reads and sends what it answers.
//
//   PictureClock clock(AVRational{1, 90000});
//   work->pts = clock.Stamp(picture->GetTime());                     // 0 us -> 0
//   const int64_t ticks = clock.Duration(picture->GetDuration(), frameTicks);
//
// The stamps strictly increase: a picture whose time, rescaled, does not move past the last
// stamp (two pictures within one tick of each other, or one stamped back by a jittery clock)
// gets the tick after it, so that no picture is lost to the encoder, which refuses a stamp
// that does not move forward. The picture keeps its own time; only its stamp moves.
//
// The stages before it give each picture its time: the back end stamps it with the up-time
// it was taken at (on its grid), the capture stream moves it onto the consumer's line, and a
// host may cut the last one at the recording's length (see IData.h). After it, the stream
// processor rescales the packets from the encoder's time base to the container stream's.
//
// Pure arithmetic, nothing read or touched. Threads: one at a time (the encoding thread's).

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace Quolin::Proc {

class PictureClock {
public:
    explicit PictureClock(AVRational timeBase) : timeBase(timeBase) {}

    // The stamp of the next picture, which begins at time (us): time in the time base, or one
    // tick past the last stamp when that is not later.
    int64_t Stamp(long long time);
    // How many ticks a picture lasting duration (us) covers: at least one; fallback when the
    // picture tells no duration (0 or less).
    int64_t Duration(long long duration, int64_t fallback) const;

private:
    AVRational timeBase;
    bool started = false;
    int64_t last = 0;  // the last stamp given, once started
};

}  // namespace Quolin::Proc
