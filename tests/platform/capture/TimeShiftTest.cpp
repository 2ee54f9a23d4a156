#include "platform/capture/TimeShift.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/UpTime.h"

namespace Quolin::Grabix {
namespace {

using Constant::NO_VALUE;

TEST(TimeShift, TheFirstTimeAskedBecomesTheOrigin)
{
    auto shift = TimeShift::Create();
    EXPECT_EQ((*shift)(5000, "video"), 0);
    EXPECT_EQ((*shift)(7500, "audio"), 2500);   // one line for every stream
    EXPECT_EQ((*shift)(4999, "audio"), NO_VALUE);  // before the origin
    EXPECT_EQ((*shift)(5000, "video"), 0);
    EXPECT_EQ((*shift)(NO_VALUE, "video"), NO_VALUE);
}

TEST(TimeShift, PausedStretchesAreDroppedAndLeaveNoGap)
{
    auto shift = TimeShift::Create();
    EXPECT_EQ((*shift)(1000, "v"), 0);
    shift->PauseAt(2000);
    EXPECT_TRUE(shift->IsPaused());
    EXPECT_EQ((*shift)(1999, "v"), 999);    // stamped before the pause: still placed
    EXPECT_EQ((*shift)(2000, "v"), NO_VALUE);
    EXPECT_EQ((*shift)(9000, "v"), NO_VALUE);  // while paused, every later time
    shift->ResumeAt(5000);
    EXPECT_FALSE(shift->IsPaused());
    EXPECT_EQ((*shift)(4999, "v"), NO_VALUE);  // inside the pause
    EXPECT_EQ((*shift)(5000, "v"), 1000);      // continues where the pause began
    shift->PauseAt(6000);
    shift->PauseAt(6500);  // already paused: ignored
    shift->ResumeAt(7000);
    shift->ResumeAt(8000);  // not paused: ignored
    EXPECT_EQ((*shift)(7000, "v"), 2000);
    EXPECT_EQ((*shift)(5500, "v"), 1500);  // a late frame from before the second pause
    shift->PauseAt(8000);  // while a pause is open, every answer is worked out from all pauses
    EXPECT_EQ((*shift)(7500, "v"), 2500);  // both earlier pauses taken off
    EXPECT_EQ((*shift)(8000, "v"), NO_VALUE);
    // Where they left time out on the line, the open one too.
    EXPECT_EQ(shift->Seams(), (std::vector<long long>{1000, 2000, 3000}));
}

TEST(TimeShift, APauseBeforeTheOriginTakesNothingOff)
{
    auto shift = TimeShift::Create();
    shift->PauseAt(100);
    shift->ResumeAt(200);
    EXPECT_EQ((*shift)(300, "a"), 0);
    EXPECT_EQ((*shift)(400, "a"), 100);
    EXPECT_TRUE(shift->Seams().empty());
}

TEST(TimeShift, PauseAndResumeUseTheUpTime)
{
    // The moments of Pause and Resume are known only between two readings of the up-time;
    // the stretches before and inside the pause are made long against that uncertainty.
    constexpr long long PAUSE = 5000;
    auto shift = TimeShift::Create();
    const long long origin = Core::GetUpTime();
    EXPECT_EQ((*shift)(origin, "v"), 0);
    while (Core::GetUpTime() < origin + PAUSE) std::this_thread::yield();
    const long long beforePause = Core::GetUpTime();
    shift->Pause();
    const long long afterPause = Core::GetUpTime();
    EXPECT_TRUE(shift->IsPaused());
    EXPECT_EQ((*shift)(afterPause, "v"), NO_VALUE);
    while (Core::GetUpTime() < afterPause + PAUSE) std::this_thread::yield();
    const long long beforeResume = Core::GetUpTime();
    shift->Resume();
    const long long afterResume = Core::GetUpTime();
    EXPECT_FALSE(shift->IsPaused());

    EXPECT_EQ((*shift)(afterPause, "v"), NO_VALUE) << "inside the pause";
    const long long shifted = (*shift)(afterResume, "v");
    EXPECT_GE(shifted, beforePause - origin) << "at most the time from the pause to the resume is taken off";
    EXPECT_LE(shifted, afterResume - origin - (beforeResume - afterPause)) << "at least the pause is taken off";
}

struct StretchCase {
    const char* name;
    long long begin, end;  // the frame, in up-time
    TimeShift::Stretch expected;
};

void PrintTo(const StretchCase& c, std::ostream* out) { *out << c.name; }

class FrameOnTheLine : public ::testing::TestWithParam<StretchCase> {};

// The origin at 1000; paused from 2000 to 3000, and from 5000 on.
TEST_P(FrameOnTheLine, IsItsFirstStretchOutsideThePauses)
{
    const StretchCase& c = GetParam();
    auto shift = TimeShift::Create();
    (*shift)(1000, "v");
    shift->PauseAt(2000);
    shift->ResumeAt(3000);
    shift->PauseAt(5000);
    const TimeShift::Stretch stretch = shift->OnLine(c.begin, c.end);
    EXPECT_EQ(stretch.at, c.expected.at);
    if (c.expected.at != NO_VALUE) {
        EXPECT_EQ(stretch.begin, c.expected.begin);
        EXPECT_EQ(stretch.end, c.expected.end);
    }
}

const StretchCase STRETCH_CASES[] = {
    {"BeforeAnyPause", 1200, 1500, {1200, 1500, 200}},
    {"IntoAPause", 1800, 2100, {1800, 2000, 800}},
    {"OutOfAPause", 2900, 3200, {3000, 3200, 1000}},
    {"OverAWholePause", 1900, 3100, {1900, 2000, 900}},
    {"InsideAClosedPause", 2100, 2900, {0, 0, NO_VALUE}},
    {"IntoThePauseThatLasts", 4900, 5100, {4900, 5000, 2900}},
    {"InsideThePauseThatLasts", 5100, 5200, {0, 0, NO_VALUE}},
    {"ReachingOverTheOrigin", 900, 1100, {900, 1100, -100}},
};

INSTANTIATE_TEST_SUITE_P(TimeShift, FrameOnTheLine, ::testing::ValuesIn(STRETCH_CASES),
                         [](const ::testing::TestParamInfo<StretchCase>& info) { return info.param.name; });

TEST(TimeShift, AFrameOnALineNotStartedIsPending)
{
    auto shift = TimeShift::Create();
    shift->Join();
    EXPECT_EQ(shift->OnLine(100, 200).at, TimeShift::PENDING);
}

// The pictures' line began an hour ago at 30000/1001 pictures a second: a pause begins and
// ends where a picture begins, on the rate's own grid (the rounded period, 33367 us, would be
// 36 ms off by now), so that it lasts a whole number of pictures.
TEST(TimeShift, PausesBeginAndEndWithAPicture)
{
    constexpr long long HOUR = 3'600'000'000;
    const Core::Rational rate(30000, 1001);
    auto shift = TimeShift::Create();
    const int video = shift->Join();
    const long long first = Core::GetUpTime() - HOUR;
    shift->OfferFirstFrame(video, first, 33367, true, rate);
    ASSERT_TRUE(shift->RequestStart());
    // Where picture n begins, to the microsecond, and how far a moment is from the nearest.
    auto offGrid = [&](long long upTime) {
        const double pictures = static_cast<double>(upTime - first) * 30000 / 1001 / 1e6;
        return std::fabs(pictures - std::round(pictures)) * 1001 / 30000 * 1e6;  // us
    };

    const long long beforePause = Core::GetUpTime();
    shift->Pause();
    const TimeShift::Stretch untilPause = shift->OnLine(beforePause, beforePause + HOUR);
    const long long pauseBegins = untilPause.end;
    EXPECT_GE(pauseBegins, beforePause);
    EXPECT_LE(pauseBegins, Core::GetUpTime() + 33367) << "at the next picture";
    EXPECT_LE(offGrid(pauseBegins), 1.0);

    while (Core::GetUpTime() < pauseBegins + 50'000) std::this_thread::yield();
    const long long beforeResume = Core::GetUpTime();
    shift->Resume();
    const long long afterResume = Core::GetUpTime();
    const TimeShift::Stretch resumed = shift->OnLine(pauseBegins, pauseBegins + HOUR);
    EXPECT_GE(resumed.begin, beforeResume);
    EXPECT_LE(resumed.begin, afterResume + 33367) << "the pause ends at the next picture";
    EXPECT_LE(offGrid(resumed.begin), 1.0);
    EXPECT_EQ(resumed.at, shift->Map(pauseBegins - 1) + 1) << "the line goes on where it paused";
    const double pictures = static_cast<double>(shift->PausedTime()) * 30000 / 1001 / 1e6;
    EXPECT_NEAR(pictures, std::round(pictures), 0.0001);
}

TEST(TimeShift, APauseThatTookNoTimeLeavesNoTrace)
{
    auto shift = TimeShift::Create();
    (*shift)(1000, "a");
    shift->PauseAt(2000);
    shift->ResumeAt(2000);
    EXPECT_FALSE(shift->IsPaused());
    EXPECT_EQ(shift->PausedTime(), 0);
    EXPECT_EQ(shift->OnLine(1500, 2500).end, 2500) << "nothing cut";
    shift->PauseAt(3000);
    shift->ResumeAt(3500);
    shift->PauseAt(4000);
    // The open pause counts up to now.
    const long long before = Core::GetUpTime();
    const long long paused = shift->PausedTime();
    EXPECT_GE(paused, 500 + before - 4000);
    EXPECT_LE(paused, 500 + Core::GetUpTime() - 4000);
}

// Producers map times on their threads while the host pauses and resumes: under TSan this
// shows the shift is race-free, and every answer stays on the line (never negative).
TEST(TimeShift, IsSafeFromManyThreadsAtOnce)
{
    auto shift = TimeShift::Create();
    (*shift)(1, "origin");
    std::atomic<bool> done{false};
    std::atomic<int> negative{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (long long time = 1; time < 200000; time += 7) {
                const long long shifted = (*shift)(time + t, "producer");
                if (shifted != NO_VALUE && shifted < 0) ++negative;
                const TimeShift::Stretch stretch = shift->OnLine(time + t, time + t + 20);
                if (stretch.at != NO_VALUE && (stretch.at < 0 || stretch.end <= stretch.begin)) ++negative;
            }
        });
    }
    std::thread host([&] {
        long long moment = 1000;
        while (!done) {
            shift->PauseAt(moment);
            shift->ResumeAt(moment + 10);
            moment += 1000;
            if (moment > 200000) break;
        }
    });
    for (auto& producer : producers) producer.join();
    done = true;
    host.join();
    EXPECT_EQ(negative, 0);
}

}  // namespace
}  // namespace Quolin::Grabix
