// The read time-out and the filler frames that follow it. Each case waits one full time-out
// (4 s for audio, 5 s for video); CTest runs the cases in parallel.
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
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
using Clock = std::chrono::steady_clock;

template <class T>
struct Reader {
    using Stream = CaptureStreamBase<T>;

    Reader(const boost::intrusive_ptr<typename T::FormatType>& format, bool withTimeShift)
    {
        splitter->SetFormatCodec(format);
        stream = splitter->CreateStream("s", nullptr);
        if (withTimeShift) stream->SetTimeShift(TimeShift::Create());
    }

    // The first read, which has to wait the whole time-out.
    boost::intrusive_ptr<typename T::DataType> ReadAfterTimeOut()
    {
        const auto start = Clock::now();
        auto frame = stream->GetData();
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(Stream::READ_TIMEOUT));
        return frame;
    }

    boost::intrusive_ptr<IStreamProviderSplitter<T>> splitter = StreamSplitter<T>::Create();
    boost::intrusive_ptr<ICaptureStream<T>> stream;
};

struct AudioCase {
    const char* name;
    int sampleRate;
    int firstSamples;  // the filler for the whole time-out
    int laterSamples;  // each 30 ms filler after it
};

void PrintTo(const AudioCase& audioCase, std::ostream* out) { *out << audioCase.name; }

class AudioFillerTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioFillerTest, SilenceForTheWholeWaitThenThirtyMillisecondsAtATimeFromThePosition)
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
    EXPECT_EQ(reader.stream->GetPosition(), filler->GetDuration()) << "the end as the filler reports it";
    const AVFrame* samples = filler->GetAVFrame();
    const size_t bytes = static_cast<size_t>(samples->nb_samples) * 2 * 2;
    EXPECT_EQ(std::memcmp(samples->data[0], std::string(bytes, '\0').data(), bytes), 0) << "silence";
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);

    // Frames that still come are queued but never read.
    reader.splitter->PushFrame(Media<IStreamAudio>::Frame(Core::GetUpTime()));
    for (int i = 0; i < 2; ++i) {
        const long long position = reader.stream->GetPosition();
        const auto start = Clock::now();
        auto later = reader.stream->GetData();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "no further waiting";
        ASSERT_TRUE(later);
        EXPECT_EQ(later->GetTime(), position);
        EXPECT_EQ(later->GetSampleCount(), param.laterSamples);
        EXPECT_EQ(reader.stream->GetPosition(), position + later->GetDuration());
    }
    EXPECT_EQ(log.Count("s: Stream without original data"), 1);
}

INSTANTIATE_TEST_SUITE_P(SampleRates, AudioFillerTest,
                         ::testing::Values(AudioCase{"At48k", 48000, 200000, 1500},
                                           AudioCase{"At44k1", 44100, 181818, 1363}),
                         [](const ::testing::TestParamInfo<AudioCase>& info) { return info.param.name; });

TEST(VideoFiller, OneBlackPictureForTheWholeWaitThenThirtyMillisecondsAtATime)
{
    Reader<IStreamVideo> reader(Media<IStreamVideo>::Format(), true);
    auto filler = reader.ReadAfterTimeOut();
    ASSERT_TRUE(filler);
    EXPECT_EQ(filler->GetTime(), 0);
    EXPECT_EQ(filler->GetDuration(), 5'000'000);
    EXPECT_EQ(filler->GetFrameInfo(), Media<IStreamVideo>::INFO);
    EXPECT_EQ(filler->GetPixelFormat(), Proc::PixFmt::YUV420P);
    auto black = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Media<IStreamVideo>::INFO, nullptr);
    black->Fill(Proc::Color{0, 0, 0, 0});
    const AVFrame* got = filler->GetAVFrame();
    const AVFrame* want = black->GetAVFrame();
    EXPECT_EQ(std::memcmp(got->data[0], want->data[0], static_cast<size_t>(got->linesize[0]) * got->height), 0);
    EXPECT_EQ(reader.stream->GetPosition(), 5'000'000);

    auto later = reader.stream->GetData();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->GetTime(), 5'000'000);
    EXPECT_EQ(later->GetDuration(), 30'000);
    EXPECT_EQ(reader.stream->GetPosition(), 5'030'000);
}

// Without a time shift the first read gives null, every later read a filler at once.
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

TEST(VideoFiller, WithoutATimeShiftTheFirstReadGivesNullThenFillers) { NullThenFillers<IStreamVideo>(30000); }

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
