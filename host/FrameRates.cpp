#include "host/FrameRates.h"

#include <cmath>
#include <cstdio>

namespace Quolin::Host {

namespace {

// The NTSC rates (N * 1000/1001) and how they are written.
struct Ntsc {
    long long whole;  // N
    const char* written;
};
constexpr Ntsc NTSC_RATES[] = {{24, "23.976"}, {30, "29.97"}, {48, "47.952"}, {60, "59.94"}, {120, "119.88"}};
// How far a decimal may be from the rate it names: 23.97 and 23.98 name 23.976.
constexpr double NTSC_TOLERANCE = 0.01;

double AsDouble(const Core::Rational& rate) { return boost::rational_cast<double>(rate); }

const Ntsc* NtscOf(const Core::Rational& rate)
{
    if (rate.denominator() == 1) return nullptr;  // a whole number is meant as it is
    for (const Ntsc& ntsc : NTSC_RATES) {
        if (std::fabs(AsDouble(rate) - ntsc.whole * 1000.0 / 1001) < NTSC_TOLERANCE) return &ntsc;
    }
    return nullptr;
}

}  // namespace

Core::Rational StandardRate(const Core::Rational& rate)
{
    const Ntsc* ntsc = NtscOf(rate);
    return ntsc ? Core::Rational(ntsc->whole * 1000, 1001) : rate;
}

std::string RateDecimal(const Core::Rational& rate)
{
    if (const Ntsc* ntsc = NtscOf(rate)) return ntsc->written;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", AsDouble(rate));
    std::string decimal = text;
    while (decimal.back() == '0') decimal.pop_back();
    if (decimal.back() == '.') decimal.pop_back();
    return decimal;
}

std::string RateText(const Core::Rational& rate)
{
    if (rate.denominator() == 1) return std::to_string(rate.numerator());
    return RateDecimal(rate) + " (" + std::to_string(rate.numerator()) + "/" + std::to_string(rate.denominator()) + ")";
}

}  // namespace Quolin::Host
