// Where a time line starts when streams share it: at the latest of its members' first
// frames, as soon as the last comes, or without the members that sent nothing once the others'
// frames show the line has waited long enough; and what Map answers around the start.
#include "platform/capture/TimeShift.h"

#include <gtest/gtest.h>

namespace Quolin::Grabix {
namespace {

using Constant::NO_VALUE;

const Core::Rational NONE(0);  // no frame rate

struct FirstFrame {
    long long time;
    long long duration;
    // If set, the line may start only where a frame of this stream starts, counted in steps of
    // duration from time; otherwise it may start inside a frame.
    bool whole;
};

struct StartCase {
    const char* name;
    FirstFrame audio;
    FirstFrame video;
    long long origin;  // the up-time that becomes 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const StartCase& startCase, std::ostream* out) { *out << startCase.name; }

class LineStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(LineStart, IsTheLatestFirstFrameOrTheNextPictureAfterIt)
{
    const StartCase& c = GetParam();
    auto line = TimeShift::Create();
    const int audio = line->Join();
    const int video = line->Join();
    line->OfferFrame(audio, c.audio.time, c.audio.duration, c.audio.whole, Core::Rational(0), c.audio.time);
    EXPECT_FALSE(line->HasOrigin()) << "the video has not offered";
    EXPECT_EQ(line->Map(c.audio.time), TimeShift::PENDING);
    line->OfferFrame(video, c.video.time, c.video.duration, c.video.whole, Core::Rational(0), c.video.time);
    ASSERT_TRUE(line->HasOrigin()) << "the last member's first frame starts the line";
    EXPECT_EQ(line->Map(c.origin), 0);
    EXPECT_EQ(line->Map(c.origin - 250), -250) << "before the start: negative, for the part of a frame after it";
    EXPECT_EQ((*line)(c.origin - 250, "audio"), NO_VALUE);
    EXPECT_EQ((*line)(c.origin + 250, "audio"), 250);
}

// The origin is the later first frame, moved up to the next picture start if the video is whole.
// With sound at 120000 and pictures from 8000 every 33333, the third step gives 107999, which is
// too early, and the fourth gives 141332. Sound at exactly 41333 meets the first step and moves
// nothing. Without a whole stream the later time stands as it is, here 7000.
const StartCase START_CASES[] = {
    {"TheVideoLater", {1000, 10000, false}, {8000, 33333, true}, 8000},
    {"TheSoundLaterWithinAPicture", {20000, 10000, false}, {8000, 33333, true}, 41333},
    {"TheSoundLaterByPictures", {120000, 10000, false}, {8000, 33333, true}, 141332},
    {"TheSoundOnAPictureStart", {41333, 10000, false}, {8000, 33333, true}, 41333},
    {"TwoSoundsTheLaterOneCounts", {5000, 10000, false}, {7000, 10000, false}, 7000},
};

INSTANTIATE_TEST_SUITE_P(TimeShift, LineStart, ::testing::ValuesIn(START_CASES),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(TimeShiftStart, ALineOfOneStartsWithItsFirstFrame)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    line->OfferFrame(audio, 5000, 100, false, NONE, 5000);
    ASSERT_TRUE(line->HasOrigin());
    EXPECT_EQ(line->Map(5000), 0);
    line->OfferFrame(audio, 3000, 100, false, NONE, 3000);  // too late to move it
    EXPECT_EQ(line->Map(5000), 0);
}

TEST(TimeShiftStart, OnlyAMembersFirstOfferIsItsFirstFrame)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    const int video = line->Join();
    line->OfferFrame(video, 9000, 100, true, NONE, 9000);
    line->OfferFrame(video, 9100, 100, true, NONE, 9100);
    EXPECT_FALSE(line->HasOrigin());
    line->OfferFrame(audio, 5000, 100, false, NONE, 5000);
    EXPECT_EQ(line->Map(9000), 0);
}

TEST(TimeShiftStart, AMemberThatLeavesIsNotWaitedFor)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    const int video = line->Join();
    line->OfferFrame(audio, 5000, 100, false, NONE, 5000);
    EXPECT_FALSE(line->HasOrigin());
    line->Leave(video);
    EXPECT_TRUE(line->HasOrigin());
    EXPECT_EQ(line->Map(5000), 0);
}

// The others' frames tell how long the line has waited for a member that delivers nothing:
// the up-time they are offered at, whatever their stamps (a burst may come all at once).
TEST(TimeShiftStart, WaitsAtMostStartWaitForAMemberThatSendsNothing)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    line->Join();  // never delivers
    line->OfferFrame(audio, 5000, 100, false, NONE, 7000);
    line->OfferFrame(audio, 5000 + 2 * TimeShift::START_WAIT, 100, false, NONE, 7000 + TimeShift::START_WAIT - 1);
    EXPECT_FALSE(line->HasOrigin());
    line->OfferFrame(audio, 5100, 100, false, NONE, 7000 + TimeShift::START_WAIT);
    ASSERT_TRUE(line->HasOrigin());
    EXPECT_EQ(line->Map(5000), 0) << "at the first frame there is";
}

TEST(TimeShiftStart, StartNowLeavesOutTheMembersThatSentNothing)
{
    auto withOffer = TimeShift::Create();
    const int audio = withOffer->Join();
    withOffer->Join();  // never delivers
    withOffer->OfferFrame(audio, 5000, 100, false, NONE, 5000);
    EXPECT_FALSE(withOffer->HasOrigin());
    withOffer->StartNow(90000);
    EXPECT_EQ(withOffer->Map(5000), 0) << "at the first frame there is, not at the fallback";
    withOffer->StartNow(1);
    EXPECT_EQ(withOffer->Map(5000), 0) << "fixed once";

    auto without = TimeShift::Create();
    without->Join();
    without->StartNow(90000);
    EXPECT_EQ(without->Map(90000), 0) << "nobody offered: at the fallback";
}

// A held line leaves out what comes meanwhile and starts from what its members give once it is
// released, with all of them: a member that delivered long before the others waits no more.
TEST(TimeShiftStart, AHeldLineLeavesOutWhatCameBeforeItsReleaseAndThenStartsWithAll)
{
    auto line = TimeShift::Create();
    line->Hold();
    const int first = line->Join();
    EXPECT_EQ(line->OnLine(5000, 6000).at, NO_VALUE) << "left out, not pending";
    line->OfferFrame(first, 5000, 1000, false, NONE, 5000);
    line->StartNow(5000);
    line->OfferFrame(first, 5000 + 2 * TimeShift::START_WAIT, 1000, false, NONE, 5000 + 2 * TimeShift::START_WAIT);
    EXPECT_FALSE(line->HasOrigin()) << "nothing fixes the origin while held";

    const int later = line->Join();
    line->Release();
    EXPECT_EQ(line->OnLine(2'000'000, 2'001'000).at, TimeShift::PENDING);
    line->OfferFrame(first, 2'000'000, 1000, false, NONE, 2'000'000);
    EXPECT_FALSE(line->HasOrigin()) << "waits for the member that joined meanwhile";
    line->OfferFrame(later, 2'000'300, 1000, false, NONE, 2'000'300);
    ASSERT_TRUE(line->HasOrigin());
    EXPECT_EQ(line->Map(2'000'300), 0);
    EXPECT_EQ(line->PausedTime(), 0);

    line->Hold();
    EXPECT_EQ(line->OnLine(2'100'000, 2'101'000).at, 2'100'000 - 2'000'300) << "no hold once started";
}

TEST(TimeShiftStart, ThePlainFirstTimeAskedStillFixesTheOriginOfALineWithMembers)
{
    auto line = TimeShift::Create();
    line->Join();
    EXPECT_EQ((*line)(3000, "stream"), 0);
    EXPECT_TRUE(line->HasOrigin());
}

TEST(TimeShiftStart, MapsPausesAfterTheStartAndNothingBeforeIt)
{
    auto line = TimeShift::Create();
    EXPECT_EQ(line->Map(1000), TimeShift::PENDING);
    // This pause ends before the origin at 1000, so its 200 must not be subtracted from later
    // times.
    line->PauseAt(500);
    line->ResumeAt(700);  // before the origin: takes nothing off
    line->StartNow(1000);
    line->PauseAt(2000);
    line->ResumeAt(3000);
    EXPECT_EQ(line->Map(900), -100);
    EXPECT_EQ(line->Map(1999), 999);
    // Times inside a pause have no place on the line. The resume time itself counts again: 3000
    // less the origin 1000 and the pause of 1000 gives 1000, which follows on from 999 at 1999.
    EXPECT_EQ(line->Map(2500), NO_VALUE);
    EXPECT_EQ(line->Map(3000), 1000);
    EXPECT_EQ(line->Map(NO_VALUE), NO_VALUE);
}

}  // namespace
}  // namespace Quolin::Grabix
