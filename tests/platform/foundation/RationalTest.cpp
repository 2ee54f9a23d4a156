/*
 * Checks the conversion of a double to the nearest ratio whose denominator stays within a bound. A
 * table of exact answers covers ordinary values, a second list uses bounds so large that only the
 * error and the range can be checked, and the last test covers input that has no useful answer.
 */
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
    // The bound can call for a ratio between two convergents of the continued fraction. For pi,
    // 22/7 comes next after 3/1 and 333/106 is too large for a bound of 100, yet (3 + 14 * 22) /
    // (1 + 14 * 7) = 311/99 is nearer than 22/7.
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

// Bounds so large that the numerators of the convergents outgrow a long long before the
// denominators reach the bound: the answer is still a ratio that fits, within the bound, and as
// near to the value as a double tells.
TEST(RatioFromDoubleApprox, ALargeBoundNeverOverflowsTheConvergents)
{
    const struct {
        double value;
        long long maxDenominator;
    } cases[] = {
        {3.14159265358979e9, 1'000'000'000'000LL},
        {1e9 / 3.0, 1LL << 40},
        {123456.789, 1'000'000'000'000'000LL},
        {1234567.1234567, 100'000'000'000'000LL},
        {3.14159265358979, std::numeric_limits<long long>::max()},
        {-2.718281828459045, std::numeric_limits<long long>::max()},
        {0.1, std::numeric_limits<long long>::max()},
    };
    for (const auto& test : cases) {
        // With the first case, a denominator near the bound of 10^12 would need a numerator near 3
        // * 10^21, far above the 9.2 * 10^18 a long long holds.
        const Rational result = RatioFromDoubleApprox(test.value, test.maxDenominator);
        EXPECT_GE(result.denominator(), 1) << test.value;
        EXPECT_LE(result.denominator(), test.maxDenominator) << test.value;
        const double approx = static_cast<double>(result.numerator()) / static_cast<double>(result.denominator());
        // The tolerance is relative, as the values range from 0.1 to about 3 * 10^9.
        EXPECT_NEAR(approx, test.value, std::fabs(test.value) * 1e-12)
            << test.value << " gave " << result.numerator() << "/" << result.denominator();
    }
}

TEST(RatioFromDoubleApprox, NonFiniteOrUnboundedInputGivesZero)
{
    EXPECT_EQ(RatioFromDoubleApprox(std::nan(""), 1000), Rational(0));
    EXPECT_EQ(RatioFromDoubleApprox(std::numeric_limits<double>::infinity(), 1000), Rational(0));
    // No denominator is at most 0, so this bound gives zero instead of an error.
    EXPECT_EQ(RatioFromDoubleApprox(2.5, 0), Rational(0));
}

}  // namespace
}  // namespace Quolin::Core
