#include "platform/foundation/Rational.h"

#include <cmath>
#include <limits>

namespace Quolin::Core {

Rational RatioFromDoubleApprox(double value, long long maxDenominator)
{
    if (!std::isfinite(value) || maxDenominator < 1) return Rational(0);
    // Beyond this magnitude the integer part alone does not fit the numerator.
    constexpr double LIMIT = 9.0e18;
    if (std::fabs(value) >= LIMIT) return Rational(value < 0 ? -static_cast<long long>(LIMIT) : static_cast<long long>(LIMIT));

    const bool negative = value < 0;
    const double target = std::fabs(value);

    // Convergents p/q of the continued fraction of target.
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double remainder = target;
    for (int step = 0; step < 64; ++step) {
        const double whole = std::floor(remainder);
        if (whole > static_cast<double>(std::numeric_limits<long long>::max() / 2)) break;
        const long long a = static_cast<long long>(whole);
        const long long q2 = q0 + a * q1;
        if (q2 > maxDenominator) {
            // The best approximation is either the last convergent or the largest
            // semiconvergent that still fits the denominator bound.
            const long long k = (maxDenominator - q0) / q1;
            const long long ps = p0 + k * p1, qs = q0 + k * q1;
            const double errorSemi = std::fabs(target - static_cast<double>(ps) / static_cast<double>(qs));
            const double errorLast = std::fabs(target - static_cast<double>(p1) / static_cast<double>(q1));
            if (errorSemi < errorLast) {
                p1 = ps;
                q1 = qs;
            }
            break;
        }
        const long long p2 = p0 + a * p1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const double fraction = remainder - whole;
        if (fraction < 1e-12) break;
        remainder = 1.0 / fraction;
    }
    if (q1 == 0) return Rational(0);
    Rational result(p1, q1);
    return negative ? -result : result;
}

}  // namespace Quolin::Core
