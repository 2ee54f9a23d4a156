/*
 * Reads the monotonic clock and joins seconds and nanoseconds into whole microseconds, rounding
 * down.
 */
#include "platform/foundation/UpTime.h"

#include <time.h>

namespace Quolin::Core {

long long GetUpTime() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

}  // namespace Quolin::Core
