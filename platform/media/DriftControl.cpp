#include "platform/media/DriftControl.h"

#include <algorithm>
#include <cmath>

namespace Quolin::Proc {

namespace {

// The PI control on the smoothed lead (seconds), critically damped at about 10 s: a drift is
// taken up within half a minute, and the jitter left after smoothing moves the stretch by
// less than a hundred parts per million.
constexpr double PROPORTIONAL = 0.2;  // per second
constexpr double INTEGRAL = 0.01;     // per second squared

}  // namespace

double DriftControl::Update(long long lead, long long duration)
{
    const double seconds = static_cast<double>(duration) / 1e6;
    const double leadSeconds = static_cast<double>(lead) / 1e6;
    if (settled < SETTLING) {
        ++pieces;
        reference += (leadSeconds - reference) / static_cast<double>(pieces);
        settled += std::max<long long>(duration, 1);
        return stretch;
    }
    const double weight = seconds / (static_cast<double>(SMOOTHING) / 1e6 + seconds);
    smoothed += weight * ((leadSeconds - reference) - smoothed);
    if (!engaged && std::fabs(smoothed) * 1e6 > static_cast<double>(DEAD_BAND)) engaged = true;
    if (!engaged) return stretch;
    // No integration while the stretch is at its bound: it would wind up past the drift.
    if (std::fabs(stretch) < MAX_STRETCH) drift = std::clamp(drift + INTEGRAL * smoothed * seconds, -MAX_DRIFT, MAX_DRIFT);
    const double wanted = std::clamp(PROPORTIONAL * smoothed + drift, -MAX_STRETCH, MAX_STRETCH);
    stretch += std::clamp(wanted - stretch, -MAX_SLEW * seconds, MAX_SLEW * seconds);
    return stretch;
}

void DriftControl::Restart()
{
    settled = 0;
    reference = 0;
    pieces = 0;
    smoothed = 0;
    stretch = engaged ? drift : 0;
}

}  // namespace Quolin::Proc
