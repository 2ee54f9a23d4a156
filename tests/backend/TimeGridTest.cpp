// Where pictures and sound go on the time line, case by case: each case feeds the times at which
// frames were taken and checks, step by step, where each one goes (time+duration#number).

#include "backend/TimeGrid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quolin::Backend {
namespace {

// Writes a slot as the expectations do, so slot 1 of an anchor at 1000000 us and 30 fps reads
// "1033333+33334#1".
std::string Text(const PictureGrid::Slot& slot)
{
    return std::to_string(slot.time) + "+" + std::to_string(slot.duration) + "#" + std::to_string(slot.number);
}

// A picture held back from an earlier call comes first in the text, since it precedes the one
// being placed. A skipped picture shows its time and duration but no number, because it takes no
// slot.
std::string Text(const PictureGrid::Placement& placement)
{
    std::string text = placement.held ? "held " + Text(*placement.held) + ", " : "";
    switch (placement.action) {
    case PictureGrid::Action::Hold: return text + "hold";
    case PictureGrid::Action::Push: return text + "push " + Text(placement.slot);
    case PictureGrid::Action::Skip:
        return text + "skip " + std::to_string(placement.slot.time) + "+" + std::to_string(placement.slot.duration);
    }
    // Reached only when the action matches none of the cases; the text then names just the held
    // picture, if there is one.
    return text;
}

// Each value selects one call on the grid in the test's loop. Start and Withdraw yield no text, so
// their steps expect an empty string.
enum class Op { Live, Release, Start, Generated, Withdraw };

struct PictureStep {
    Op op;
    long long at;  // Live: when the picture was taken; Start: when the first is due
    const char* expected;
};

// The steps of a case share one grid, so what a step expects depends on those before it; inserting
// or removing a step can change the later ones.
struct PictureCase {
    const char* label;
    Core::Rational frameRate;
    std::vector<PictureStep> steps;
};

// A duration is the next slot's rounded start less this one's, so slots starting at 0, 33333,
// 66667 and 100000 last 33333, 33334 and 33333 us, without gap or drift. A picture taken at
// 1070000 lies 2.1 periods after the anchor and goes to slot 2. In the fast-device case slot 4 is
// 93333 us ahead of its picture and is still pushed; slot 5, at 1166667, would be 116667 us ahead
// of 1050000, so that picture is skipped. At 1 fps, 12400000 is 400 ms behind slot 2, so numbering
// restarts at 0.
TEST(PictureGrid, PutsPicturesOnTheFrameGridOfTheirRate)
{
    // At 30 fps slot k begins k * 33333.3 us after the anchor, rounded.
    const PictureCase cases[] = {
        {"a steady device: jitter snapped to the grid", Core::Rational(30),
         {{Op::Live, 1000000, "hold"},
          {Op::Live, 1033333, "held 1000000+33333#0, push 1033333+33334#1"},
          {Op::Live, 1070000, "push 1066667+33333#2"},
          {Op::Live, 1098000, "push 1100000+33333#3"}}},
        {"a dropped picture leaves its gap", Core::Rational(30),
         {{Op::Live, 1000000, "hold"},
          {Op::Live, 1033333, "held 1000000+33333#0, push 1033333+33334#1"},
          {Op::Live, 1133333, "push 1133333+33334#4"}}},
        {"a first picture taken long before the second stands one period before it", Core::Rational(30),
         {{Op::Live, 1000000, "hold"}, {Op::Live, 3000000, "held 2966667+33333#0, push 3000000+33334#1"}}},
        {"a device faster than its rate: a picture 100 ms ahead of its slot is skipped", Core::Rational(30),
         {{Op::Live, 1000000, "hold"},
          {Op::Live, 1010000, "held 1000000+33333#0, push 1033333+33334#1"},
          {Op::Live, 1020000, "push 1066667+33333#2"},
          {Op::Live, 1030000, "push 1100000+33333#3"},
          {Op::Live, 1040000, "push 1133333+33334#4"},
          {Op::Live, 1050000, "skip 1050000+33333"},
          {Op::Live, 1200000, "push 1200000+33333#6"}}},
        {"a picture 100 ms behind its slot is anchored afresh", Core::Rational(1),
         {{Op::Live, 10000000, "hold"},
          {Op::Live, 11000000, "held 10000000+1000000#0, push 11000000+1000000#1"},
          {Op::Live, 12400000, "push 12400000+1000000#0"},
          {Op::Live, 13400000, "push 13400000+1000000#1"}}},
        {"a picture alone goes out as it was taken", Core::Rational(30),
         {{Op::Live, 1000000, "hold"}, {Op::Release, 0, "1000000+33333#0"}, {Op::Release, 0, "none"}}},
        {"generated pictures are due a period apart; one withdrawn is given again", Core::Rational(30),
         {{Op::Start, 5000000, ""},
          {Op::Generated, 0, "5000000+33333#0"},
          {Op::Generated, 0, "5033333+33334#1"},
          {Op::Withdraw, 0, ""},
          {Op::Generated, 0, "5033333+33334#1"},
          {Op::Generated, 0, "5066667+33333#2"}}},
    };
    for (const PictureCase& test : cases) {
        SCOPED_TRACE(test.label);
        PictureGrid grid(test.frameRate);
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const PictureStep& step = test.steps[i];
            std::string got;
            switch (step.op) {
            case Op::Live: got = Text(grid.PlaceLive(step.at)); break;
            case Op::Release: {
                // The held picture is handed out once; a second release finds nothing and reads
                // "none".
                const auto slot = grid.ReleaseHeld();
                got = slot ? Text(*slot) : "none";
                break;
            }
            case Op::Start: grid.Start(step.at); break;
            case Op::Generated: got = Text(grid.NextGenerated()); break;
            case Op::Withdraw: grid.Withdraw(); break;
            }
            // A mismatch does not end the case, so the first failing step is the one to look at:
            // later ones may fail only because of it.
            EXPECT_EQ(got, step.expected) << "step " << i;
        }
    }
}

// The limit is four of the slot's own durations after its start, and the limit itself still
// passes: 4 * 33333 = 133332, so 5133332 is in time and 5133333 is too late.
TEST(PictureGrid, AGeneratedPictureIsTooLateOnceACamerasFourBuffersWouldHaveFilled)
{
    const PictureGrid::Slot slot{5000000, 33333, 0};
    EXPECT_FALSE(PictureGrid::TooLate(slot, 5000000 + 4 * 33333));
    EXPECT_TRUE(PictureGrid::TooLate(slot, 5000000 + 4 * 33333 + 1));
}

std::string Text(const SoundCount::Placed& placed)
{
    // Indexed by the numeric value of the anchor, so the words must stay in the order of its
    // enumerators; a new enumerator needs its word here, or the lookup gives a wrong word or runs
    // past the array.
    static const char* const anchors[] = {"kept", "first", "lost"};
    return std::to_string(placed.time.time) + "+" + std::to_string(placed.time.duration) + " " +
           anchors[static_cast<int>(placed.anchor)];
}

// One piece of sound: when the device says it was taken, in microseconds, whether a loss was
// reported before it, and its length in samples.
struct SoundStep {
    long long taken;
    bool lost;
    long long samples;
    const char* expected;
};

struct SoundCase {
    const char* label;
    std::vector<SoundStep> steps;
};

// In the last case the count puts the second piece at 11000000 while the device says 11050000, an
// offset of 50000 us. Once two seconds have been counted, times are the device's less that offset:
// 13051000 gives 13001000 and 15160000 gives 15110000, so drift shows from there on.
TEST(SoundCount, CountsLiveSoundFromItsSamplesUntilItsTimesSettleThenFollowsThem)
{
    // 960 samples at 48 kHz last 20 ms, 48000 a second.
    const SoundCase cases[] = {
        {"the count, not the device's jitter, gives the first times",
         {{1000000, false, 960, "1000000+20000 first"},
          {1023000, false, 960, "1020000+20000 kept"},
          {1038000, false, 960, "1040000+20000 kept"}}},
        {"a loss the device reports anchors afresh",
         {{1000000, false, 960, "1000000+20000 first"},
          {1020000, false, 960, "1020000+20000 kept"},
          {1500000, true, 960, "1500000+20000 lost"},
          {1520000, false, 960, "1520000+20000 kept"}}},
        {"the offset settled in the first two seconds is kept; then the device's times, less it, drift and all",
         {{10000000, false, 48000, "10000000+1000000 first"},
          {11050000, false, 48000, "11000000+1000000 kept"},
          {12050000, false, 48000, "12000000+1000000 kept"},
          {13051000, false, 48000, "13001000+1000000 kept"},
          {14052000, false, 48000, "14002000+1000000 kept"},
          {15160000, false, 48000, "15110000+1000000 kept"}}},
    };
    for (const SoundCase& test : cases) {
        SCOPED_TRACE(test.label);
        // A fresh count for each case, so that neither an anchor nor a settled offset carries
        // over; within a case both build up from step to step.
        SoundCount sound;
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const SoundStep& step = test.steps[i];
            EXPECT_EQ(Text(sound.PlaceLive(step.taken, step.lost, 48000, step.samples)), step.expected) << "step " << i;
        }
    }
}

// Times come from the running total of samples, not from adding rounded durations. 1024 samples at
// 48 kHz last 21333.3 us and 2048 last 42666.7, so the pieces end at 21333 and 42667 after the
// start, and the second lasts 21334.
TEST(SoundCount, GeneratedSoundFollowsOnFromItsStart)
{
    SoundCount sound;
    EXPECT_FALSE(sound.Started());
    sound.Start(2000000);
    const SoundCount::Time first = sound.NextGenerated(48000, 1024);
    const SoundCount::Time second = sound.NextGenerated(48000, 1024);
    EXPECT_EQ(first.time, 2000000);
    EXPECT_EQ(first.duration, 21333);
    EXPECT_EQ(second.time, 2021333);
    EXPECT_EQ(second.duration, 21334);
    EXPECT_EQ(sound.Counted(), 2048);
}

}  // namespace
}  // namespace Quolin::Backend
