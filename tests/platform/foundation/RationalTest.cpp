#include "platform/foundation/Rational.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace Quolin::Core {
namespace {

struct ApproxCase {
    double value;
    long long maxDenominator;
    Rational expected;
};

class RatioFromDoubleApproxTest : public ::testing::TestWithParam<ApproxCase> {};

TEST_P(RatioFromDoubleApproxTest, GivesTheBestRationalWithinTheBound)
{
    EXPECT_EQ(RatioFromDoubleApprox(GetParam().value, GetParam().maxDenominator), GetParam().expected)
        << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, RatioFromDoubleApproxTest,
                         ::testing::Values(ApproxCase{29.97, 1000, Rational(2997, 100)},
                                           ApproxCase{23.976, 1000, Rational(2997, 125)},
                                           ApproxCase{59.94, 1000, Rational(2997, 50)},
                                           ApproxCase{30.0, 1000, Rational(30)},
                                           ApproxCase{0.0, 1000, Rational(0)},
                                           ApproxCase{-12.5, 1000, Rational(-25, 2)},
                                           ApproxCase{3.14159265358979, 1000, Rational(355, 113)},
                                           ApproxCase{3.14159265358979, 100, Rational(311, 99)},
                                           ApproxCase{0.333, 10, Rational(1, 3)},
                                           ApproxCase{1e-9, 1000, Rational(0)},
                                           ApproxCase{30000.0 / 1001.0, 1001, Rational(30000, 1001)}));

TEST(RatioFromDoubleApprox, NonFiniteOrUnboundedInputGivesZero)
{
    EXPECT_EQ(RatioFromDoubleApprox(std::nan(""), 1000), Rational(0));
    EXPECT_EQ(RatioFromDoubleApprox(std::numeric_limits<double>::infinity(), 1000), Rational(0));
    EXPECT_EQ(RatioFromDoubleApprox(2.5, 0), Rational(0));
}

}  // namespace
}  // namespace Quolin::Core
