// PictureClock: pictures' times on the line become strictly increasing stamps of the
// encoder's time base, case by case.

#include "platform/media/PictureClock.h"

#include <vector>

#include <gtest/gtest.h>

namespace Quolin::Proc {
namespace {

constexpr AVRational NINETY_KHZ{1, 90000};

struct Case {
    const char* name;
    std::vector<long long> times;   // us, in the order the pictures come
    std::vector<int64_t> stamps;    // in 1/90000
};

TEST(PictureClock, StampsFollowTheTimesAndNeverStandStillOrGoBack)
{
    const Case cases[] = {
        {"in step at 30 fps", {0, 33333, 66667}, {0, 3000, 6000}},
        {"two within one tick", {0, 5, 33333}, {0, 1, 3000}},
        {"stamped back by a jittery clock", {0, 33333, 20000, 66667}, {0, 3000, 3001, 6000}},
        {"the same time twice", {100000, 100000, 100000}, {9000, 9001, 9002}},
        {"a line that begins before 0", {-1000, 0}, {-90, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureClock clock(NINETY_KHZ);
        std::vector<int64_t> stamps;
        for (const long long time : c.times) stamps.push_back(clock.Stamp(time));
        EXPECT_EQ(stamps, c.stamps);
    }
}

TEST(PictureClock, ADurationCoversAtLeastOneTickOrIsTheFallback)
{
    const PictureClock clock(NINETY_KHZ);
    EXPECT_EQ(clock.Duration(33333, 7), 3000);
    EXPECT_EQ(clock.Duration(5, 7), 1) << "shorter than a tick";
    EXPECT_EQ(clock.Duration(0, 7), 7) << "no duration told";
    EXPECT_EQ(clock.Duration(-1, 7), 7);
}

}  // namespace
}  // namespace Quolin::Proc
