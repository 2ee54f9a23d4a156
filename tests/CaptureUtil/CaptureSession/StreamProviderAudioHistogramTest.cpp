// The audio-histogram provider for real: a tone pushed into a stream splitter on a producer
// thread comes out of the provider's video streams as pictures drawn by libavfilter.

#include "CaptureUtil/CaptureSession/StreamProviderAudioHistogram.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/media/DataAudioFF.h"
#include "tests/CaptureUtil/CaptureSession/CaptureSessionFakes.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix::Test {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;
using VideoStream = boost::intrusive_ptr<ICaptureStream<IStreamVideo>>;

constexpr int RATE = 48000;
constexpr int FRAME_SAMPLES = 1024;
constexpr int FRAMES = 48;             // 1.024 s of tone: 25 whole pictures
constexpr int PICTURES_BEFORE_STOP = 20;
constexpr long long PICTURE_DURATION = 40000;  // 1920 samples at 48 kHz

const Proc::SampleInfo TONE{RATE, 2, Proc::SampleFmt::FLTP};

// 440 Hz at half scale, stamped as a producer stamps its frames.
boost::intrusive_ptr<const Proc::IDataAudio> ToneFrame(int index, long long startTime)
{
    auto frame = Proc::DataAudioFF::CreateBySampleCount(TONE, FRAME_SAMPLES);
    AVFrame* samples = const_cast<AVFrame*>(frame->GetAVFrame());
    for (int channel = 0; channel < 2; ++channel) {
        auto* plane = reinterpret_cast<float*>(samples->extended_data[channel]);
        for (int i = 0; i < FRAME_SAMPLES; ++i) {
            plane[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (index * FRAME_SAMPLES + i) / RATE));
        }
    }
    frame->SetTime(startTime + Proc::AudioDuration(static_cast<long long>(index) * FRAME_SAMPLES, RATE));
    return frame;
}

// The share of the luma plane brighter than mid-grey: the histogram's white bars. About 1%
// for this tone; silence lights a single column (0.2%).
double BrightShare(const Proc::IDataVideo& picture)
{
    const AVFrame* frame = picture.GetAVFrame();
    long long bright = 0;
    for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) bright += row[x] > 128;
    }
    return static_cast<double>(bright) / (static_cast<double>(frame->width) * frame->height);
}

class StreamProviderAudioHistogramTest : public ::testing::Test {
protected:
    StreamProviderAudioHistogramTest() { splitter->SetFormatCodec(Proc::IFormatCodecAudio::Create(TONE)); }

    boost::intrusive_ptr<IStreamProviderSplitter<IStreamAudio>> splitter = StreamSplitter<IStreamAudio>::Create();
};

TEST_F(StreamProviderAudioHistogramTest, DrawsAToneThroughASplitterOnTwoIndependentStreams)
{
    Quolin::Test::LogCapture log(30);
    boost::intrusive_ptr<IStreamProvider<IStreamVideo>> provider(new StreamProviderAudioHistogram(splitter));
    EXPECT_TRUE(provider->IsSynthetic());
    const VideoStream first = provider->CreateStream("ignored", nullptr);
    const VideoStream second = provider->CreateStream("also ignored", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetFormatCodec()->GetFrameInfo(), (Proc::FrameInfo{520, 390}));

    Latch readEnough;
    std::thread producer([&] {
        for (int i = 0; i < FRAMES; ++i) splitter->PushFrame(ToneFrame(i, 7000000));
        readEnough.Wait();
        splitter->Stop();  // both audio streams end, and with them both video streams
    });

    std::vector<std::vector<boost::intrusive_ptr<Proc::IDataVideo>>> pictures(2);
    for (int i = 0; i < PICTURES_BEFORE_STOP; ++i) {
        for (int stream = 0; stream < 2; ++stream) {
            auto picture = (stream ? second : first)->GetData();
            ASSERT_NE(picture, nullptr);
            pictures[stream].push_back(picture);
        }
    }
    readEnough.Open();
    for (int stream = 0; stream < 2; ++stream) {
        while (auto picture = (stream ? second : first)->GetData()) pictures[stream].push_back(picture);
    }
    producer.join();

    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        const auto& drawn = pictures[stream];
        ASSERT_LE(drawn.size(), 26u);
        for (size_t i = 0; i < drawn.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(drawn[i]->GetFrameInfo(), (Proc::FrameInfo{520, 390}));
            EXPECT_GT(BrightShare(*drawn[i]), 0.005);
            // Each audio stream has a time line of its own, starting with its first frame.
            EXPECT_EQ(drawn[i]->GetTime(), static_cast<long long>(i) * PICTURE_DURATION);
        }
        EXPECT_TRUE((stream ? second : first)->IsTerminated());
    }
    // Each video stream read an audio capture stream of its own, under the provider's name.
    EXPECT_EQ(log.Count(StreamProviderAudioHistogram::AUDIO_HISTOGRAM_NAME + ": Terminated"), 2);
}

TEST_F(StreamProviderAudioHistogramTest, AStoppedAudioProviderGivesNoStream)
{
    boost::intrusive_ptr<IStreamProvider<IStreamVideo>> provider(new StreamProviderAudioHistogram(splitter));
    splitter->Stop();
    EXPECT_EQ(provider->CreateStream("video", nullptr), nullptr);
}

TEST_F(StreamProviderAudioHistogramTest, WithoutAnAudioProviderEveryStreamHasEnded)
{
    boost::intrusive_ptr<IStreamProvider<IStreamVideo>> provider(new StreamProviderAudioHistogram(nullptr));
    for (int i = 0; i < 2; ++i) {
        const VideoStream stream = provider->CreateStream("video", nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->GetData(), nullptr);
        EXPECT_TRUE(stream->IsTerminated());
    }
}

TEST_F(StreamProviderAudioHistogramTest, StreamsOutliveTheProvider)
{
    boost::intrusive_ptr<IStreamProvider<IStreamVideo>> provider(new StreamProviderAudioHistogram(splitter));
    const VideoStream stream = provider->CreateStream("video", nullptr);
    provider.reset();
    for (int i = 0; i < 4; ++i) splitter->PushFrame(ToneFrame(i, 0));
    ASSERT_NE(stream->GetData(), nullptr);
    splitter->Stop();
}

}  // namespace
}  // namespace Quolin::Grabix::Test
