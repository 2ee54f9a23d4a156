#include "platform/foundation/Rational.h"

#include <algorithm>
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
        // A next convergent whose numerator or denominator does not fit a long long is beyond
        // the bound as well.
        long long q2 = 0, p2 = 0;
        const bool overflows = __builtin_mul_overflow(a, q1, &q2) || __builtin_add_overflow(q2, q0, &q2) ||
                               __builtin_mul_overflow(a, p1, &p2) || __builtin_add_overflow(p2, p0, &p2);
        if (overflows || q2 > maxDenominator) {
            // The best approximation is either the last convergent or the largest
            // semiconvergent that still fits the denominator bound and a long long. (q1 is at
            // least 1 here: the first step's denominator is 1.)
            long long k = (maxDenominator - q0) / q1;
            if (p1 > 0) k = std::min(k, (std::numeric_limits<long long>::max() - p0) / p1);
            const long long ps = p0 + k * p1, qs = q0 + k * q1;
            const double errorSemi = std::fabs(target - static_cast<double>(ps) / static_cast<double>(qs));
            const double errorLast = std::fabs(target - static_cast<double>(p1) / static_cast<double>(q1));
            if (errorSemi < errorLast) {
                p1 = ps;
                q1 = qs;
            }
            break;
        }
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
