/*
 * Merges one reported frame size and its rate range into the caller's map of offered rates.
 * Process rounds both ends, gathers the rates in a local set and touches the map only at the end,
 * so a skipped report leaves it unchanged. Nothing is kept between calls; repeated reports of a
 * size accumulate in the map alone.
 */
#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <glog/logging.h>

#include "platform/foundation/Rational.h"

namespace Quolin::Grabix {

namespace {

using FrameRate = VideoCaptureSettingsFilter::FrameRate;

const std::vector<FrameRate> STANDARD_FRAME_RATES = {
    FrameRate(8),  FrameRate(10), FrameRate(12),         FrameRate(15),   FrameRate(20),
    FrameRate(2397, 100),         FrameRate(24),         FrameRate(25),   FrameRate(2997, 100),
    FrameRate(30), FrameRate(50), FrameRate(5994, 100),  FrameRate(100),  FrameRate(120),
};

// The rate rounded to thousandths, or nothing when its thousandths do not fit a 32-bit
// integer (about 2.1 million frames per second) or it is not a number.
std::optional<FrameRate> RoundToThousandths(const FrameRate& rate)
{
    double value = static_cast<double>(rate.numerator()) / static_cast<double>(rate.denominator());
    value = value * 10 * 10 * 10;
    // The cast below truncates toward zero, so the half takes the value's sign: 14.9996 gives
    // 14999.6, then 15000.1, then 15000.
    value += value >= 0 ? 0.5 : -0.5;
    // Tested before the cast, which is undefined for a double out of range. Written as a negation
    // so that NaN, failing both comparisons, is rejected too.
    if (!(value > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
          value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) {
        return std::nullopt;
    }
    const int32_t thousandths = static_cast<int32_t>(value);
    return Core::RatioFromDoubleApprox(static_cast<double>(thousandths) / 10 / 10 / 10, 1000);
}

}  // namespace

void VideoCaptureSettingsFilter::Process(unsigned int width, unsigned int height, const FrameRateRange& frameRates,
                                         Modes& modes)
{
    if (width == 0 || height == 0) {
        VLOG(30) << "Incorrect frame size, skip";
        return;
    }
    const std::optional<FrameRate> low = RoundToThousandths(frameRates.first);
    const std::optional<FrameRate> high = RoundToThousandths(frameRates.second);
    if (!low || !high) {
        VLOG(30) << width << "x" << height << ", frame rate out of range, skip";
        return;
    }

    if (VLOG_IS_ON(30)) {
        std::ostringstream found;
        found << width << "x" << height << ", " << *low;
        if (*low != *high) found << " - " << *high;
        found << " Hz found";
        VLOG(30) << found.str();
    }

    // A range of 10 to 15 offers 10, 12 and 15; a single rate offers just itself. With the ends
    // reversed, both are still offered but no standard rate fits between them.
    std::set<FrameRate> offered{*low};
    if (*low != *high) {
        offered.insert(*high);
        for (const FrameRate& standard : STANDARD_FRAME_RATES) {
            if (standard > *low && standard < *high) offered.insert(standard);
        }
    }

    // An existing entry is left untouched by emplace, hence the merge below. The set is copied in,
    // not moved, because both branches still read it.
    const auto [entry, inserted] = modes.emplace(std::make_pair(width, height), offered);
    if (inserted) {
        if (VLOG_IS_ON(30)) {
            std::ostringstream rates;
            for (const FrameRate& rate : offered) rates << rate << ", ";
            VLOG(30) << rates.str() << ": add";
        }
    } else {
        entry->second.insert(offered.begin(), offered.end());
    }
}

VideoCaptureSettingsFilter& VideoCaptureSettingsFilter::operator=(const VideoCaptureSettingsFilter&) { return *this; }

// The class has no data members, so there is nothing to transfer.
VideoCaptureSettingsFilter& VideoCaptureSettingsFilter::operator=(VideoCaptureSettingsFilter&&) noexcept
{
    return *this;
}

}  // namespace Quolin::Grabix
