#pragma once
// Frame rates as people write them. The NTSC rates are 24000/1001, 30000/1001, 60000/1001
// (and 48000/1001, 120000/1001): written 23.976, 29.97 and 59.94, as ffmpeg's tool, players
// and editors write and read them. A decimal that names one of them (23.976, 23.98, 29.97,
// 59.94) means it, not the decimal itself (2997/100 is a rate no camera or screen has).
//
//   StandardRate(Core::Rational(2997, 100))   // 30000/1001
//   RateDecimal(Core::Rational(24000, 1001))  // "23.976"
//   RateText(Core::Rational(30000, 1001))     // "29.97 (30000/1001)"; RateText(30) is "30"
//
// Pure functions; any thread.

#include <string>

#include "platform/foundation/Rational.h"

namespace Quolin::Host {

// The NTSC rate that rate is a decimal approximation of (within 0.01), or rate itself.
Core::Rational StandardRate(const Core::Rational& rate);
// rate as a decimal: the NTSC rates as they are written (23.976, 29.97, 59.94), others to at
// most three places, without trailing zeros (30, 12.5).
std::string RateDecimal(const Core::Rational& rate);
// rate for a listing: its decimal, and the exact fraction after it when it has one.
std::string RateText(const Core::Rational& rate);

}  // namespace Quolin::Host
