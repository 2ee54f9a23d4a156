#include "platform/capture/TimeShift.h"

#include <atomic>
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
}

TEST(TimeShift, APauseBeforeTheOriginTakesNothingOff)
{
    auto shift = TimeShift::Create();
    shift->PauseAt(100);
    shift->ResumeAt(200);
    EXPECT_EQ((*shift)(300, "a"), 0);
    EXPECT_EQ((*shift)(400, "a"), 100);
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
