#pragma once
// DriftControl: how much to stretch a device's sound so that it keeps to a clock the device
// does not follow. Pure arithmetic; DriftCorrector (DriftCorrector.h) applies what it answers.
//
// Sound placed sample after sample runs off the time line when the device's clock is not the
// line's: a microphone 1000 ppm fast delivers 48048 samples a second of up-time, and counted
// at 48000 its sound gains a millisecond a second on the pictures. The lead of each piece,
// where its stamp says it began less where the count put it, shows that drift under the
// stamps' jitter. The control answers a stretch, the relative amount of sound to make of each
// piece beyond its samples (-0.001: 999 samples out of 1000), that brings the lead back:
//
//   DriftControl control;
//   const double stretch = control.Update(stamp - placedAt, pieceDuration);   // per piece
//
// - The lead the sound starts with is kept: for SETTLING after each Restart the leads are only
//   averaged into the reference the rest is measured against. So the jitter of the first
//   stamps is no error to mend, and a device whose stamps merely jitter is never stretched.
// - The lead, less the reference, is smoothed over SMOOTHING. Only once it strays more than
//   DEAD_BAND does the control begin (and then keeps on) to stretch: a PI control, whose
//   integral is the device's drift, so that the lead returns to the reference and stays there
//   (within a few milliseconds at 1000 ppm and 8 ms of jitter, see DriftControlTest).
// - The stretch is never more than MAX_STRETCH (5 cents of pitch) and changes by MAX_SLEW a
//   second at the most, a few parts per million from one piece to the next: no jump of the
//   pitch, nothing audible.
// A jump of the stamps is no drift: whoever places the sound believes it (a gap, a cut), then
// calls Restart, which keeps the drift found so far.
//
// Threads: one at a time.

#include <algorithm>
#include <cmath>

namespace Quolin::Proc {

class DriftControl {
public:
    // All in microseconds.
    static constexpr long long SETTLING = 2'000'000;
    static constexpr long long SMOOTHING = 2'000'000;
    static constexpr long long DEAD_BAND = 3'000;
    static constexpr double MAX_STRETCH = 0.003;
    // Per second of sound.
    static constexpr double MAX_SLEW = 0.0002;
    // The most drift the integral holds: devices run up to 1000 ppm off, and more would wind up.
    static constexpr double MAX_DRIFT = 0.0025;

    // A piece of sound lasting duration by its samples, whose stamp lay lead after the place it
    // went to. Gives the stretch for the sound from now on: 0 while nothing needs mending.
    double Update(long long lead, long long duration);
    // The sound starts afresh (its stamps were believed over the count): the lead it has now
    // is measured again; the drift found so far is kept.
    void Restart();

    double Stretch() const { return stretch; }
    // The device's drift as found so far (the stretch it needs in the long run).
    double Drift() const { return drift; }
    bool Engaged() const { return engaged; }

private:
    // The PI control on the smoothed lead (seconds), critically damped at about 10 s: a drift
    // is taken up within half a minute, and the jitter left after smoothing moves the stretch by
    // less than a hundred parts per million.
    static constexpr double PROPORTIONAL = 0.2;  // per second
    static constexpr double INTEGRAL = 0.01;     // per second squared

    long long settled = 0;   // us of sound measured into the reference since the restart
    double reference = 0;    // the mean lead while settling, in seconds
    long long pieces = 0;    // averaged into the reference
    double smoothed = 0;     // lead less reference, smoothed, in seconds
    long long weighted = 0;  // the duration weight was worked out for
    double weight = 0;       // of a piece in the smoothing
    bool engaged = false;
    double drift = 0;        // the integral: the stretch the device needs
    double stretch = 0;
};

// Inline: every piece of sound asks.
inline double DriftControl::Update(long long lead, long long duration)
{
    const double seconds = static_cast<double>(duration) * 1e-6;
    const double leadSeconds = static_cast<double>(lead) * 1e-6;
    if (settled < SETTLING) {
        ++pieces;
        reference += (leadSeconds - reference) / static_cast<double>(pieces);
        settled += std::max<long long>(duration, 1);
        return stretch;
    }
    if (duration != weighted) {
        weighted = duration;
        weight = seconds / (static_cast<double>(SMOOTHING) * 1e-6 + seconds);
    }
    smoothed += weight * ((leadSeconds - reference) - smoothed);
    if (!engaged && std::fabs(smoothed) * 1e6 > static_cast<double>(DEAD_BAND)) engaged = true;
    if (!engaged) return stretch;
    // No integration while the stretch is at its bound: it would wind up past the drift.
    if (std::fabs(stretch) < MAX_STRETCH) drift = std::clamp(drift + INTEGRAL * smoothed * seconds, -MAX_DRIFT, MAX_DRIFT);
    const double wanted = std::clamp(PROPORTIONAL * smoothed + drift, -MAX_STRETCH, MAX_STRETCH);
    stretch += std::clamp(wanted - stretch, -MAX_SLEW * seconds, MAX_SLEW * seconds);
    return stretch;
}

}  // namespace Quolin::Proc
