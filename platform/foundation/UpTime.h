#pragma once

namespace Quolin::Core {

// Microseconds since an arbitrary fixed moment (CLOCK_MONOTONIC): the clock that producers
// stamp frames with. Never goes back; unaffected by changes of the wall clock.
long long GetUpTime() noexcept;

}  // namespace Quolin::Core
