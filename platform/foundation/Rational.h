#pragma once
// Frame rates and other exact ratios.

#include <boost/rational.hpp>

namespace Quolin::Core {

using Rational = boost::rational<long long>;

// The rational nearest to value whose denominator is at most maxDenominator (continued
// fractions with the best semiconvergent). 29.97 gives 2997/100, 23.976 gives 2997/125.
// A value that is not finite, or a maxDenominator below 1, gives 0/1.
Rational RatioFromDoubleApprox(double value, long long maxDenominator);

}  // namespace Quolin::Core
