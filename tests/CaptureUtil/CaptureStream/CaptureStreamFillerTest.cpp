// The read time-out, the filler frames that follow it, and the source coming back. Each case
// waits one full time-out (4 s for audio, 5 s for video); CTest runs the cases in parallel.
// The time line's origin is fixed by the test, so that it knows where the line's clock is.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/foundation/UpTime.h"
#include "tests/CaptureUtil/CaptureStream/StreamTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::LogCapture;
using Quolin::Test::Media;
using Quolin::Test::QueueCountsOf;
using Quolin::Test::RecordingObserver;
using Clock = std::chrono::steady_clock;

template <class T>
struct Reader {
    using Stream = CaptureStreamBase<T>;

    Reader(const boost::intrusive_ptr<typename T::FormatType>& format, bool withTimeShift)
    {
        splitter->SetFormatCodec(format);
        stream = splitter->CreateStream("s", &observer);
        if (withTimeShift) {
            (*timeShift)(origin, "test");
            stream->SetTimeShift(timeShift);
        }
    }

    // The first read, which has to wait the whole time-out.
    boost::intrusive_ptr<typename T::DataType> ReadAfterTimeOut()
    {
        const auto start = Clock::now();
        auto frame = stream->GetData();
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(Stream::READ_TIMEOUT));
        return frame;
    }

    // Where the line's clock is now.
    long long LineNow() const { return (*timeShift)(Core::GetUpTime(), "test"); }
    // The up-time of a moment on the line.
    long long UpTime(long long lineTime) const { return origin + lineTime; }

    const long long origin = Core::GetUpTime();
    boost::intrusive_ptr<TimeShift> timeShift = TimeShift::Create();
    boost::intrusive_ptr<IStreamProviderSplitter<T>> splitter = StreamSplitter<T>::Create();
    RecordingObserver<typename T::DataType> observer;
    boost::intrusive_ptr<ICaptureStream<T>> stream;
};

bool IsSilent(const Proc::IDataAudio& sound)
{
    const AVFrame* samples = sound.GetAVFrame();
    const size_t bytes = static_cast<size_t>(samples->nb_samples) * 2 * 2;
    return std::memcmp(samples->data[0], std::string(bytes, '\0').data(), bytes) == 0;
}

// Stereo S16 sound at time, each sample numbered (both channels hold its index), with the
// producer's number pts.
boost::intrusive_ptr<Proc::IDataAudio> NumberedSound(long long time, int samples, int64_t pts)
{
    auto sound = Proc::DataAudioFF::CreateBySampleCount(Media<IStreamAudio>::INFO, samples);
    AVFrame* frame = const_cast<AVFrame*>(sound->GetAVFrame());
    auto* values = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < samples; ++i) values[2 * i] = values[2 * i + 1] = static_cast<int16_t>(i);
    frame->pts = pts;
    sound->SetTime(time);
    return sound;
}

boost::intrusive_ptr<Proc::IDataVideo> NumberedPicture(long long time, long long duration, int64_t pts)
{
    auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Media<IStreamVideo>::INFO, nullptr);
    const_cast<AVFrame*>(picture->GetAVFrame())->pts = pts;
    picture->SetTime(time);
    picture->SetDuration(duration);
    return picture;
}

struct AudioCase {
    const char* name;
    int sampleRate;
    int firstSamples;  // the filler for the whole time-out
    int laterSamples;  // each 30 ms filler after it
};

void PrintTo(const AudioCase& audioCase, std::ostream* out) { *out << audioCase.name; }

class AudioFillerTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioFillerTest, SilenceForTheWholeWaitThenThirtyMillisecondsAtATimeAsTheLineGoesOn)
{
    const AudioCase& param = GetParam();
    const Proc::SampleInfo info{param.sampleRate, 2, Proc::SampleFmt::S16};
    LogCapture log(20);
    Reader<IStreamAudio> reader(Proc::IFormatCodecAudio::Create(info), true);

    auto filler = reader.ReadAfterTimeOut();
    ASSERT_TRUE(filler);
    EXPECT_EQ(filler->GetTime(), 0);
    EXPECT_EQ(filler->GetSampleCount(), param.firstSamples);
    EXPECT_EQ(filler->GetSampleInfo(), info);
    EXPECT_TRUE(filler->IsFiller()) << "what tells a filler from captured sound";
    EXPECT_EQ(reader.stream->GetPosition(), filler->GetDuration()) << "the end as the filler reports it";
    EXPECT_TRUE(IsSilent(*filler));
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);

    // The source stays silent: each filler comes once the line has reached its end, so that
    // the fillers keep to the clock. A pause of the line (scheduled here) makes none.
    const long long now = Core::GetUpTime();
    reader.timeShift->PauseAt(now);
    reader.timeShift->ResumeAt(now + 40'000);
    for (int i = 0; i < 2; ++i) {
        const long long position = reader.stream->GetPosition();
        auto later = reader.stream->GetData();
        ASSERT_TRUE(later);
        EXPECT_EQ(later->GetTime(), position);
        EXPECT_EQ(later->GetSampleCount(), param.laterSamples);
        EXPECT_TRUE(IsSilent(*later));
        EXPECT_GE(reader.LineNow(), later->GetTime() + later->GetDuration()) << "handed out before its time";
        EXPECT_EQ(reader.stream->GetPosition(), position + later->GetDuration());
    }
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);
}

INSTANTIATE_TEST_SUITE_P(SampleRates, AudioFillerTest,
                         ::testing::Values(AudioCase{"At48k", 48000, 200000, 1500},
                                           AudioCase{"At44k1", 44100, 181818, 1363}),
                         [](const ::testing::TestParamInfo<AudioCase>& info) { return info.param.name; });

TEST(VideoFiller, OneBlackPictureForTheWholeWaitThenOneAFramePeriod)
{
    Reader<IStreamVideo> reader(Media<IStreamVideo>::Format(), true);
    auto filler = reader.ReadAfterTimeOut();
    ASSERT_TRUE(filler);
    EXPECT_EQ(filler->GetTime(), 0);
    EXPECT_EQ(filler->GetDuration(), 5'000'000);
    EXPECT_EQ(filler->GetFrameInfo(), Media<IStreamVideo>::INFO);
    EXPECT_EQ(filler->GetPixelFormat(), Proc::PixFmt::YUV420P);
    EXPECT_TRUE(filler->IsFiller());
    auto black = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Media<IStreamVideo>::INFO, nullptr);
    black->Fill(Proc::Color{0, 0, 0, 0});
    const AVFrame* got = filler->GetAVFrame();
    const AVFrame* want = black->GetAVFrame();
    EXPECT_EQ(std::memcmp(got->data[0], want->data[0], static_cast<size_t>(got->linesize[0]) * got->height), 0);
    EXPECT_EQ(reader.stream->GetPosition(), 5'000'000);

    // Later pictures last a frame period of the format (30 a second), not less: a converter to
    // a constant rate would find two in one frame's time.
    auto later = reader.stream->GetData();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->GetTime(), 5'000'000);
    EXPECT_EQ(later->GetDuration(), 33'333);
    EXPECT_GE(reader.LineNow(), 5'033'333) << "handed out before its time";
    EXPECT_EQ(reader.stream->GetPosition(), 5'033'333);
}

// The source comes back after fillers with a burst stamped from before the position, as a
// producer that stalled with its reader delivers: what lies wholly before it is dropped and
// reported, what reaches over it is cut to the sample (keeping its pts), and the sound after
// follows on from there.
TEST(AudioFiller, TheSoundThatComesBackFollowsTheFillersToTheSample)
{
    Reader<IStreamAudio> reader(Media<IStreamAudio>::Format(), true);
    ASSERT_TRUE(reader.ReadAfterTimeOut());
    const long long position = reader.stream->GetPosition();

    auto stale = NumberedSound(reader.UpTime(position - 20000), 480, 8);
    auto over = NumberedSound(reader.UpTime(position - 5000), 480, 9);
    auto next = NumberedSound(reader.UpTime(position + 5000), 480, 10);
    for (const auto& sound : {stale, over, next}) reader.splitter->PushFrame(sound);
    auto cut = reader.stream->GetData();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->GetTime(), position);
    EXPECT_EQ(cut->GetDuration(), 5000);
    ASSERT_EQ(cut->GetSampleCount(), 240);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(cut->GetAVFrame()->data[0])[0], 240) << "the samples after the cut";
    EXPECT_EQ(cut->GetAVFrame()->pts, 9);
    EXPECT_FALSE(cut->IsFiller());
    auto following = reader.stream->GetData();
    ASSERT_TRUE(following);
    EXPECT_EQ(following->GetTime(), position + 5000);
    EXPECT_EQ(following->GetAVFrame(), next->GetAVFrame());
    const auto skipped = reader.observer.Skipped();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].time, position - 20000) << "the stream's copy, on the line";
    EXPECT_EQ(QueueCountsOf(reader.stream).queued, 0u);
}

// Once the source is back, the stream waits for its frames again as it did before the
// silence: a read that finds the queue empty gets the next real frame, not a filler.
TEST(AudioFiller, TheSilenceEndsWhenTheSoundComesBack)
{
    Reader<IStreamAudio> reader(Media<IStreamAudio>::Format(), true);
    ASSERT_TRUE(reader.ReadAfterTimeOut());
    const long long position = reader.stream->GetPosition();
    reader.splitter->PushFrame(NumberedSound(reader.UpTime(position), 480, 1));
    auto back = reader.stream->GetData();
    ASSERT_TRUE(back);
    ASSERT_FALSE(back->IsFiller());

    auto next = std::async(std::launch::async, [&] { return reader.stream->GetData(); });
    // Fillers would follow every 30 ms of the line's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.splitter->PushFrame(NumberedSound(reader.UpTime(position + 10000), 480, 2));
    auto frame = next.get();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->IsFiller());
    EXPECT_EQ(frame->GetAVFrame()->pts, 2);
}

// Pictures are not cut: one that the fillers cover in part is dropped, unless it begins so
// near the position that only rounding put it before.
TEST(VideoFiller, APictureThatComesBackBeginsWhereTheFillersEndOrIsDropped)
{
    Reader<IStreamVideo> reader(Media<IStreamVideo>::Format(), true);
    ASSERT_TRUE(reader.ReadAfterTimeOut());
    const long long filled = reader.stream->GetPosition();

    auto stale = NumberedPicture(reader.UpTime(filled - 100000), 33333, 4);
    auto over = NumberedPicture(reader.UpTime(filled - 10000), 33333, 5);
    auto early = NumberedPicture(reader.UpTime(filled - 2), 33333, 6);
    for (const auto& picture : {stale, over, early}) reader.splitter->PushFrame(picture);
    auto moved = reader.stream->GetData();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->GetTime(), filled);
    EXPECT_EQ(moved->GetDuration(), 33331) << "it ends where it did";
    EXPECT_EQ(moved->GetAVFrame(), early->GetAVFrame());
    EXPECT_EQ(early->GetTime(), reader.UpTime(filled - 2)) << "the producer's frame is left as it was";
    const auto skipped = reader.observer.Skipped();
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].time, filled - 100000);
    EXPECT_EQ(skipped[1].time, filled - 10000);
}

// Without a time shift the first read gives null, every later read a filler.
template <class T>
void NullThenFillers(long long laterDuration)
{
    LogCapture log(20);
    Reader<T> reader(Media<T>::Format(), false);
    EXPECT_FALSE(reader.ReadAfterTimeOut());
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);
    for (long long time : {0LL, laterDuration}) {
        auto later = reader.stream->GetData();
        ASSERT_TRUE(later);
        EXPECT_EQ(later->GetTime(), time);
        EXPECT_EQ(later->GetDuration(), laterDuration);
    }
}

TEST(AudioFiller, WithoutATimeShiftTheFirstReadGivesNullThenFillers) { NullThenFillers<IStreamAudio>(31250); }

TEST(VideoFiller, WithoutATimeShiftTheFirstReadGivesNullThenFillers) { NullThenFillers<IStreamVideo>(33333); }

// A stream that cannot make a filler gives null instead, every time, and says so once.
template <class T>
void NoFillerFrom(const boost::intrusive_ptr<typename T::FormatType>& format)
{
    LogCapture log(20);
    Reader<T> reader(format, true);
    EXPECT_FALSE(reader.ReadAfterTimeOut());
    EXPECT_FALSE(reader.stream->GetData());
    EXPECT_FALSE(reader.stream->GetData());
    EXPECT_EQ(reader.stream->GetPosition(), 0);
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);
    EXPECT_EQ(log.Count("s: No usable format, no filler frames"), 1);
}

TEST(AudioFiller, NoFillerWithoutAFormat) { NoFillerFrom<IStreamAudio>(nullptr); }

TEST(VideoFiller, NoFillerWithoutAFormat) { NoFillerFrom<IStreamVideo>(nullptr); }

TEST(AudioFiller, NoFillerAtASampleRateOfZero)
{
    NoFillerFrom<IStreamAudio>(Proc::IFormatCodecAudio::Create({0, 2, Proc::SampleFmt::S16}));
}

TEST(AudioFiller, NoFillerAboveOneMillionSamplesASecond)
{
    NoFillerFrom<IStreamAudio>(Proc::IFormatCodecAudio::Create({1'000'001, 2, Proc::SampleFmt::S16}));
}

}  // namespace
}  // namespace Quolin::Grabix
