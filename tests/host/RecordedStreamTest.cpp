// RecordedStream over a real splitter's capture stream: it passes frames on until the
// recording's length, the last one cut to it, and counts what it passed on, the fillers
// among it (and how long they last) and the skips; the sound goes through its meter.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "host/RecordedStream.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"

namespace Quolin::Host {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;

constexpr Proc::SampleInfo TONE{48000, 2, Proc::SampleFmt::S16};

// A frame of 960 samples (20 ms) stamped time, numbered as the reference back end numbers
// what it captures (AV_NOPTS_VALUE: not numbered).
boost::intrusive_ptr<Proc::DataAudioFF> Captured(long long time, long long number)
{
    auto frame = Proc::DataAudioFF::CreateBySampleCount(TONE, 960);
    frame->Clear();
    frame->SetTime(time);
    const_cast<AVFrame*>(frame->GetAVFrame())->pts = number;
    return frame;
}

struct Fixture {
    explicit Fixture(long long length, LevelMeter* meter = nullptr)
        : recorded(RecordedStream<IStreamAudio>::Create(length, meter))
    {
        splitter->SetFormatCodec(Proc::IFormatCodecAudio::Create(TONE));
        auto stream = splitter->CreateStream("audio", recorded->SkipCounter());
        stream->SetTimeShift(Grabix::TimeShift::Create());
        recorded->SetSource(stream);
    }

    boost::intrusive_ptr<Grabix::IStreamProviderSplitter<IStreamAudio>> splitter =
        Grabix::StreamSplitter<IStreamAudio>::Create();
    boost::intrusive_ptr<RecordedStream<IStreamAudio>> recorded;
};

TEST(RecordedStream, EndsAtTheLengthAndCountsWhatItPassedOn)
{
    LevelMeter meter;
    Fixture fixture(50000, &meter);
    // The time shift puts the first frame at 0: frames at 0, 20, 40, 60 and 80 ms.
    for (long long i = 0; i < 5; ++i) fixture.splitter->PushFrame(Captured(1000000 + i * 20000, i));
    fixture.splitter->SkipFrame(Captured(1100000, 5));
    for (long long i = 0; i < 3; ++i) {
        auto frame = fixture.recorded->GetData();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->GetTime(), i * 20000);
        // The frame from 40 to 60 ms is cut at 50 ms, to the sample.
        EXPECT_EQ(frame->GetSampleCount(), i < 2 ? 960 : 480) << i;
    }
    // The frame at 60 ms starts after the length: the recording has ended, for good.
    EXPECT_FALSE(fixture.recorded->GetData());
    EXPECT_TRUE(fixture.recorded->IsTerminated());
    EXPECT_FALSE(fixture.recorded->GetData());
    EXPECT_EQ(fixture.recorded->Frames(), 3);
    EXPECT_EQ(fixture.recorded->Fillers(), 0);
    EXPECT_EQ(fixture.recorded->Skipped(), 1);
    EXPECT_EQ(fixture.recorded->Recorded(), 50000);
    EXPECT_EQ(meter.Peak(), 0) << "the meter heard the silence passed on";
    EXPECT_EQ(fixture.recorded->Filled(), 0);
}

// Pictures of 900 ms, the second a filler. With the end at 1.5 s the second starts before it
// and lasts past it, so it is shown only until the end, and counts as filled for as long as
// it shows. With the end at 1 s it would show for 100 ms, less than half its period: it is
// left out, and the first picture is the last.
TEST(RecordedStream, ThePictureAtTheEndIsShownOnlyUntilTheEndOrNotAtAll)
{
    struct Case {
        long long length;
        int pictures;
        long long lastDuration;
        long long recorded;
    };
    for (const Case& c : {Case{1500000, 2, 600000, 1500000}, Case{1000000, 1, 900000, 900000}}) {
        SCOPED_TRACE(c.length);
        const Proc::FrameInfo size{64, 48};
        auto splitter = Grabix::StreamSplitter<IStreamVideo>::Create();
        splitter->SetFormatCodec(Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, size, Core::Rational(10, 9)));
        auto recorded = RecordedStream<IStreamVideo>::Create(c.length);
        auto stream = splitter->CreateStream("video", recorded->SkipCounter());
        stream->SetTimeShift(Grabix::TimeShift::Create());
        recorded->SetSource(stream);
        for (long long i = 0; i < 3; ++i) {
            auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, size, nullptr);
            picture->SetTime(1000000 + i * 900000);
            picture->SetDuration(900000);
            picture->SetFiller(i == 1);
            splitter->PushFrame(picture);
        }
        boost::intrusive_ptr<Proc::IDataVideo> last;
        for (int i = 0; i < c.pictures; ++i) {
            last = recorded->GetData();
            ASSERT_TRUE(last) << i;
            EXPECT_EQ(last->GetTime(), i * 900000);
        }
        EXPECT_EQ(last->GetDuration(), c.lastDuration);
        EXPECT_FALSE(recorded->GetData());
        EXPECT_EQ(recorded->Recorded(), c.recorded);
        EXPECT_EQ(recorded->Fillers(), c.pictures - 1);
        EXPECT_EQ(recorded->Filled(), c.pictures == 2 ? c.lastDuration : 0);
        splitter->Stop();
    }
}

// When the source falls silent the capture stream makes up silence, which it marks as
// filler; what the source captured is no filler, whether its back end numbers it or not.
TEST(RecordedStream, CountsFillersWhenTheSourceFallsSilent)
{
    Fixture fixture(10000000);
    fixture.splitter->PushFrame(Captured(1000000, AV_NOPTS_VALUE));
    ASSERT_TRUE(fixture.recorded->GetData());
    // Nothing more comes: after the capture stream's read time-out, a filler.
    auto filler = fixture.recorded->GetData();
    ASSERT_TRUE(filler);
    EXPECT_EQ(filler->GetTime(), 20000);
    EXPECT_EQ(fixture.recorded->Frames(), 2);
    EXPECT_EQ(fixture.recorded->Fillers(), 1);
    EXPECT_EQ(fixture.recorded->Filled(), filler->GetDuration());
    fixture.splitter->Stop();
}

// The sound ends where its samples reach the length, whatever its frames' times say: at a
// pause's seam the times round apart from the samples (a frame a sample longer than the
// time to the next, here), and the file must hold the length's samples exactly.
TEST(RecordedStream, EndsTheSoundWhereItsSamplesReachTheLength)
{
    Fixture fixture(50000);
    for (long long i = 0; i < 4; ++i) {
        auto frame = Proc::DataAudioFF::CreateBySampleCount(TONE, 961);
        frame->Clear();
        frame->SetTime(1000000 + i * 20000);
        fixture.splitter->PushFrame(frame);
    }
    long long samples = 0;
    while (auto frame = fixture.recorded->GetData()) samples += frame->GetSampleCount();
    EXPECT_EQ(samples, 2400) << "50 ms at 48 kHz";
    fixture.splitter->Stop();
}

// A picture at 30 fps, stamped time (us) on the producer's line, 1 s before the recording's.
boost::intrusive_ptr<Proc::DataVideoFF> Picture(long long time)
{
    auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, {64, 48}, nullptr);
    picture->SetTime(1000000 + time);
    picture->SetDuration(33333);
    return picture;
}

struct PictureFixture {
    explicit PictureFixture(long long length) : recorded(RecordedStream<IStreamVideo>::Create(length))
    {
        splitter->SetFormatCodec(Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, {64, 48}, Core::Rational(30)));
        auto stream = splitter->CreateStream("video", recorded->SkipCounter());
        stream->SetTimeShift(Grabix::TimeShift::Create());
        recorded->SetSource(stream);
    }
    ~PictureFixture() { splitter->Stop(); }

    boost::intrusive_ptr<Grabix::IStreamProviderSplitter<IStreamVideo>> splitter =
        Grabix::StreamSplitter<IStreamVideo>::Create();
    boost::intrusive_ptr<RecordedStream<IStreamVideo>> recorded;
};

// The encoder repeats a picture in the slot of one that was lost: the file lacks it, which
// counts as skipped, and the repeated slot as filled. (A picture in a slot already taken,
// which the encoder would leave out, never comes through a capture stream: it mends the
// overlap itself.)
TEST(RecordedStream, CountsThePicturesTheFileLacksAndTheSlotsRepeated)
{
    PictureFixture fixture(10000000);
    // Slots 0, 1, then 3: 2 lost.
    for (const long long time : {0LL, 33333LL, 100000LL}) fixture.splitter->PushFrame(Picture(time));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fixture.recorded->GetData()) << i;
    EXPECT_EQ(fixture.recorded->Frames(), 3);
    EXPECT_EQ(fixture.recorded->Repeated(), 1);
    EXPECT_EQ(fixture.recorded->Skipped(), 1);
    EXPECT_EQ(fixture.recorded->Filled(), 33333);
    // Then nothing comes: the capture stream's filler fills its slots as a filler.
    auto filler = fixture.recorded->GetData();
    ASSERT_TRUE(filler);
    EXPECT_TRUE(filler->IsFiller());
    EXPECT_EQ(fixture.recorded->Repeated(), 1);
    EXPECT_EQ(fixture.recorded->Filled(), 33333 + filler->GetDuration());
}

// A stall that lasts past the end: what comes after it lies beyond the length, and the
// pictures end with the last one shown until the end, its slots repeated.
TEST(RecordedStream, ShowsTheLastPictureToTheEndWhenTheLinePassesItWhileThePicturesStoodStill)
{
    PictureFixture fixture(1000000);
    for (const long long time : {0LL, 33333LL, 1500000LL}) fixture.splitter->PushFrame(Picture(time));
    ASSERT_TRUE(fixture.recorded->GetData());
    ASSERT_TRUE(fixture.recorded->GetData());
    auto last = fixture.recorded->GetData();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetTime(), 66666);
    EXPECT_EQ(last->GetDuration(), 1000000 - 66666);
    EXPECT_FALSE(fixture.recorded->GetData());
    EXPECT_EQ(fixture.recorded->Frames(), 2);
    EXPECT_EQ(fixture.recorded->Recorded(), 1000000);
    EXPECT_EQ(fixture.recorded->Repeated(), 28) << "the slots from 2 to 29";
    EXPECT_EQ(fixture.recorded->Skipped(), 28);
    EXPECT_EQ(fixture.recorded->Filled(), 1000000 - 66667) << "from where slot 2 begins";
}

}  // namespace
}  // namespace Quolin::Host
