#pragma once

#include <limits>

namespace Quolin::Grabix::Constant {

// What a TimeShift answers for a time it cannot place on its time line.
inline constexpr long long NO_VALUE = std::numeric_limits<long long>::min();

}  // namespace Quolin::Grabix::Constant
