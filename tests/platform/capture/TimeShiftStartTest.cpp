// Where a time line starts when streams share it: at the latest of its members' first
// frames, once a reader asks, or without the members that sent nothing when a reader gives
// up waiting; and what Map answers around the start.
#include "platform/capture/TimeShift.h"

#include <gtest/gtest.h>

namespace Quolin::Grabix {
namespace {

using Constant::NO_VALUE;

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

// The audio offers first and a reader asks in between, so the request is refused at that moment
// but remembered: the video's offer then starts the line without a second request.
TEST_P(LineStart, IsTheLatestFirstFrameOrTheNextPictureAfterIt)
{
    const StartCase& c = GetParam();
    auto line = TimeShift::Create();
    const int audio = line->Join();
    const int video = line->Join();
    line->OfferFirstFrame(audio, c.audio.time, c.audio.duration, c.audio.whole);
    EXPECT_FALSE(line->HasOrigin()) << "no reader has asked yet";
    EXPECT_FALSE(line->RequestStart()) << "the video has not offered";
    // Until there is an origin the answer is PENDING, which differs from NO_VALUE, the answer for
    // a time that has no place on the line.
    EXPECT_EQ(line->Map(c.audio.time), TimeShift::PENDING);
    line->OfferFirstFrame(video, c.video.time, c.video.duration, c.video.whole);
    ASSERT_TRUE(line->HasOrigin()) << "the last offer after the request starts the line";
    EXPECT_EQ(line->Map(c.origin), 0);
    EXPECT_EQ(line->Map(c.origin - 250), -250) << "before the start: negative, for the part of a frame after it";
    // The call operator refuses what Map reports as negative: 250 before the origin is -250 from
    // Map but NO_VALUE here. From the origin on, both count alike.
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

TEST(TimeShiftStart, WaitsForAReaderSoThatEveryStreamCanJoinFirst)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    line->OfferFirstFrame(audio, 5000, 100, false);
    EXPECT_FALSE(line->HasOrigin()) << "the only member so far has offered, but nobody reads yet";
    const int video = line->Join();
    line->OfferFirstFrame(video, 9000, 100, true);
    // If this offer replaced the first one, the origin would be 7000 and the check below would get
    // 2000 instead of 0.
    line->OfferFirstFrame(video, 7000, 100, true);  // only the first offer counts
    EXPECT_TRUE(line->RequestStart());
    EXPECT_EQ(line->Map(9000), 0);
    line->OfferFirstFrame(audio, 100000, 100, false);  // too late to move it
    EXPECT_EQ(line->Map(9000), 0);
}

TEST(TimeShiftStart, AMemberThatLeavesIsNotWaitedFor)
{
    auto line = TimeShift::Create();
    const int audio = line->Join();
    const int video = line->Join();
    line->OfferFirstFrame(audio, 5000, 100, false);
    EXPECT_FALSE(line->RequestStart());
    // The request made above still stands, so the departure of the last member without an offer
    // starts the line at once, at the audio's 5000.
    line->Leave(video);
    EXPECT_TRUE(line->HasOrigin());
    EXPECT_EQ(line->Map(5000), 0);
}

TEST(TimeShiftStart, StartNowLeavesOutTheMembersThatSentNothing)
{
    auto withOffer = TimeShift::Create();
    const int audio = withOffer->Join();
    withOffer->Join();  // never delivers
    withOffer->OfferFirstFrame(audio, 5000, 100, false);
    EXPECT_FALSE(withOffer->RequestStart());
    // The argument is a fallback used only when no member has offered; here the audio's 5000 wins
    // over 90000.
    withOffer->StartNow(90000);
    EXPECT_EQ(withOffer->Map(5000), 0) << "at the first frame there is, not at the fallback";
    withOffer->StartNow(1);
    EXPECT_EQ(withOffer->Map(5000), 0) << "fixed once";

    auto without = TimeShift::Create();
    without->Join();
    without->StartNow(90000);
    EXPECT_EQ(without->Map(90000), 0) << "nobody offered: at the fallback";
}

TEST(TimeShiftStart, ThePlainFirstTimeAskedStillFixesTheOriginOfALineWithMembers)
{
    auto line = TimeShift::Create();
    line->Join();
    // The call operator doesn't wait for offers: the first time it is given, 3000, becomes the
    // origin although the member has sent nothing. A later RequestStart then finds the line
    // started.
    EXPECT_EQ((*line)(3000, "stream"), 0);
    EXPECT_TRUE(line->HasOrigin());
    EXPECT_TRUE(line->RequestStart());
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
