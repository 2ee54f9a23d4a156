// PictureClock: pictures' times on the line become strictly increasing stamps of the
// encoder's time base, or, with a frame rate, places in its slots; case by case. (What the
// encoder makes of the slots is checked on real files: EncodingTest.cpp.)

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

TEST(PictureClock, WithARatePicturesGoToTheNearestSlotOnePerSlot)
{
    struct Placed {
        int64_t slot;
        int64_t repeats;
        bool dropped;
        bool operator==(const Placed& other) const
        {
            return slot == other.slot && repeats == other.repeats && dropped == other.dropped;
        }
    };
    struct RateCase {
        const char* name;
        std::vector<long long> times;  // us
        std::vector<Placed> placed;
    };
    const RateCase cases[] = {
        {"in step, from the first picture's time", {1000, 34333, 67667}, {{0, 0, false}, {1, 0, false}, {2, 0, false}}},
        {"two lost", {0, 33333, 133333}, {{0, 0, false}, {1, 0, false}, {4, 2, false}}},
        {"late and early by less than half a period", {0, 45000, 60000}, {{0, 0, false}, {1, 0, false}, {2, 0, false}}},
        {"a second picture in a slot", {0, 33333, 40000, 66667}, {{0, 0, false}, {1, 0, false}, {1, 0, true}, {2, 0, false}}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        PictureClock clock(NINETY_KHZ, AVRational{30, 1});
        std::vector<Placed> placed;
        for (const long long time : c.times) {
            const PictureClock::Placement place = clock.Place(time);
            placed.push_back({place.slot, place.repeats, place.dropped});
        }
        EXPECT_EQ(placed.size(), c.placed.size());
        EXPECT_TRUE(placed == c.placed);
    }

    // NTSC's 30000/1001: 3003 ticks of 90 kHz a slot, exactly, however many slots.
    PictureClock ntsc(NINETY_KHZ, AVRational{30000, 1001});
    ntsc.Place(0);
    EXPECT_EQ(ntsc.SlotStamp(1), 3003);
    EXPECT_EQ(ntsc.SlotStamp(108000), 108000LL * 3003);
    EXPECT_EQ(ntsc.SlotTime(30000), 1001000000);
    // A picture fills the slots it covers at least half of: its own at least.
    EXPECT_EQ(ntsc.SlotsUntil(0, 20000), 1);
    EXPECT_EQ(ntsc.SlotsUntil(2, 3 * 33367 + 20000), 2);
    EXPECT_FALSE(PictureClock(NINETY_KHZ, AVRational{0, 1}).HasRate());
}

}  // namespace
}  // namespace Quolin::Proc
