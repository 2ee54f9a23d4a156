#pragma once
// VideoCaptureSettingsFilter turns the frame-rate ranges a video device reports, one frame
// size at a time, into the frame rates to offer for each size: the two ends of the range,
// rounded to thousandths, and every standard rate strictly between them.
//
//   VideoCaptureSettingsFilter::Modes modes;
//   VideoCaptureSettingsFilter::Process(640, 480, {Rational(5), Rational(30)}, modes);
//   // modes[{640, 480}] == {5, 8, 10, 12, 15, 20, 2397/100, 24, 25, 2997/100, 30}
//
// Threads: Process touches only its arguments; one map must not be used by two threads.

#include <map>
#include <set>
#include <utility>

#include <boost/rational.hpp>

#include "platform/foundation/Visibility.h"

namespace Quolin::Grabix {

class VideoCaptureSettingsFilter {
public:
    using FrameRate = boost::rational<long long>;  // per second
    // The lowest and the highest rate a device reports for a size.
    using FrameRateRange = std::pair<FrameRate, FrameRate>;
    // The rates to offer for each size (width, height).
    using Modes = std::map<std::pair<unsigned int, unsigned int>, std::set<FrameRate>>;

    // Adds the rates to offer for width x height to modes; rates already there stay.
    // A size with a zero side is skipped.
    QUOLIN_EXPORT static void Process(unsigned int width, unsigned int height, const FrameRateRange& frameRates,
                                      Modes& modes);

    // The filter has no state: both assignments change nothing.
    QUOLIN_EXPORT VideoCaptureSettingsFilter& operator=(const VideoCaptureSettingsFilter& other);
    QUOLIN_EXPORT VideoCaptureSettingsFilter& operator=(VideoCaptureSettingsFilter&& other) noexcept;
};

}  // namespace Quolin::Grabix
