/*
 * Checks how a range of frame rates for one picture size becomes a set of offered rates in a map
 * keyed by size. Process rounds both ends to thousandths, adds them with the standard rates lying
 * between them, and merges the result into whatever the caller's map already holds. A
 * parameterised test covers the ranges on an empty map; the plain tests cover input that must
 * leave the map alone, merging, and the log lines. A LogCapture has to exist before the calls
 * whose lines it counts.
 */
#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"

#include <climits>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using Rate = VideoCaptureSettingsFilter::FrameRate;
using Rates = std::set<Rate>;
using Modes = VideoCaptureSettingsFilter::Modes;

struct FilterCase {
    const char* name;
    Rate low;
    Rate high;
    Rates expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FilterCase; failures then show the case's name.
void PrintTo(const FilterCase& filterCase, std::ostream* out) { *out << filterCase.name; }

class VideoCaptureSettingsFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(VideoCaptureSettingsFilterTest, OffersTheEndsAndTheStandardRatesBetween)
{
    const FilterCase& param = GetParam();
    Modes modes;
    VideoCaptureSettingsFilter::Process(1280, 720, {param.low, param.high}, modes);
    // Asserted first, because at() throws when the size is missing.
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes.at({1280, 720}), param.expected);
}

// Both ends of SameThousandth, 29.9701 and 29.9704, round to 29.970, which is 2997/100, so the set
// keeps one rate. With the ends reversed, nothing lies between them and only the ends remain. The
// names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Ranges, VideoCaptureSettingsFilterTest,
    ::testing::Values(
        FilterCase{"FiveToThirty", Rate(5), Rate(30),
                   {Rate(5), Rate(8), Rate(10), Rate(12), Rate(15), Rate(20), Rate(2397, 100), Rate(24), Rate(25),
                    Rate(2997, 100), Rate(30)}},
        FilterCase{"EqualEnds", Rate(30), Rate(30), {Rate(30)}},
        FilterCase{"EndsAboveStandard", Rate(121), Rate(130), {Rate(121), Rate(130)}},
        FilterCase{"FirstEndAboveSecond", Rate(30), Rate(5), {Rate(5), Rate(30)}},
        // 23.976 rounds to 2997/125, just above 2397/100 (23.97), which stays out.
        FilterCase{"FilmToThirty", Rate(24000, 1001), Rate(30),
                   {Rate(2997, 125), Rate(24), Rate(25), Rate(2997, 100), Rate(30)}},
        FilterCase{"SameThousandth", Rate(299701, 10000), Rate(299704, 10000), {Rate(2997, 100)}},
        FilterCase{"NtscRoundsToThousandths", Rate(30000, 1001), Rate(30000, 1001), {Rate(2997, 100)}},
        FilterCase{"SixtyHasFiftyNineNinetyFour", Rate(50), Rate(60),
                   {Rate(50), Rate(2997, 50), Rate(60)}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(VideoCaptureSettingsFilter, SkipsASizeWithAZeroSide)
{
    Quolin::Test::LogCapture log(30);
    // Starts with an entry, so that a skipped call which cleared or changed the map would show
    // too.
    Modes modes{{{640, 480}, {Rate(30)}}};
    const Modes before = modes;
    VideoCaptureSettingsFilter::Process(0, 480, {Rate(5), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(640, 0, {Rate(5), Rate(30)}, modes);
    EXPECT_EQ(modes, before);
    EXPECT_EQ(log.Count("Incorrect frame size, skip"), 2);
}

TEST(VideoCaptureSettingsFilter, ASecondRangeForASizeAddsToTheFirst)
{
    Modes modes;
    VideoCaptureSettingsFilter::Process(1920, 1080, {Rate(30), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(1920, 1080, {Rate(50), Rate(60)}, modes);
    EXPECT_EQ(modes.at({1920, 1080}), (Rates{Rate(30), Rate(50), Rate(2997, 50), Rate(60)}));
}

TEST(VideoCaptureSettingsFilter, LogsWhatItFoundAndWhatItAdded)
{
    Quolin::Test::LogCapture log(30);
    Modes modes;
    VideoCaptureSettingsFilter::Process(640, 480, {Rate(5), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(1920, 1080, {Rate(30), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(1920, 1080, {Rate(25), Rate(25)}, modes);  // known size: no "add"

    EXPECT_EQ(log.Count("640x480, 5/1 - 30/1 Hz found"), 1);
    EXPECT_EQ(log.Count("5/1, 8/1, 10/1, 12/1, 15/1, 20/1, 2397/100, 24/1, 25/1, 2997/100, 30/1, : add"), 1);
    EXPECT_EQ(log.Count("1920x1080, 30/1 Hz found"), 1);
    // The 640x480 line ends in this same text, so a count of 1 relies on Count not matching the
    // tail of a line.
    EXPECT_EQ(log.Count("30/1, : add"), 1);
    EXPECT_EQ(log.Count("1920x1080, 25/1 Hz found"), 1);
    EXPECT_EQ(log.Count("25/1, : add"), 0);
}

TEST(VideoCaptureSettingsFilter, LogsNothingBelowVerbosityThirty)
{
    Quolin::Test::LogCapture log(29);
    Modes modes;
    VideoCaptureSettingsFilter::Process(640, 480, {Rate(5), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(0, 480, {Rate(5), Rate(30)}, modes);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(VideoCaptureSettingsFilter, RatesWhoseThousandthsOverflowLeaveTheMapAlone)
{
    Quolin::Test::LogCapture log(30);
    Modes modes;
    // 3,000,000 Hz is 3,000,000,000 thousandths, beyond a signed 32-bit integer's 2,147,483,647.
    // One such end rejects the whole range, including the valid 5.
    VideoCaptureSettingsFilter::Process(640, 480, {Rate(5), Rate(3'000'000)}, modes);
    VideoCaptureSettingsFilter::Process(640, 480, {Rate(-3'000'000), Rate(30)}, modes);
    VideoCaptureSettingsFilter::Process(640, 480, {Rate(LLONG_MAX), Rate(LLONG_MAX)}, modes);
    EXPECT_TRUE(modes.empty());
    EXPECT_EQ(log.Count("640x480, frame rate out of range, skip"), 3);
}

}  // namespace
}  // namespace Quolin::Grabix
