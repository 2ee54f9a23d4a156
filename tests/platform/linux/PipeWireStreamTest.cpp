#include "platform/linux/pipewire/PipeWireStream.h"

#include <signal.h>

#include <cmath>

extern "C" {
#include <libswscale/swscale.h>
}

#include "tests/platform/linux/PipeWireTestSupport.h"

namespace Quolin::Test {
namespace {

using Linux::PipeWireMedia;
using Linux::PipeWireStream;
using Linux::PipeWireTarget;
using State = PipeWireStream::State;

struct Rgb {
    int r, g, b;
};

// The pixel at (x, y) of a frame of any format, through swscale.
Rgb PixelAt(const AVFrame& frame, int x, int y)
{
    SwsContext* scale = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                       frame.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(static_cast<size_t>(frame.width) * frame.height * 3);
    uint8_t* planes[1] = {rgb.data()};
    const int strides[1] = {frame.width * 3};
    sws_scale(scale, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(scale);
    const uint8_t* pixel = &rgb[(static_cast<size_t>(y) * frame.width + x) * 3];
    return {pixel[0], pixel[1], pixel[2]};
}

long long MedianInterval(std::vector<long long> times)
{
    std::vector<long long> intervals;
    for (size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
    std::sort(intervals.begin(), intervals.end());
    return intervals.empty() ? 0 : intervals[intervals.size() / 2];
}

class PipeWireVideoTest : public PipeWireSessionTest, public ::testing::WithParamInterface<const char*> {};

// One body for every layout: packed RGB (MemPtr buffers whose chunk stride is 0, so the stride is
// ours to compute), planar and packed YUV. The SMPTE bars show a wrong stride or plane offset as
// wrong colours at the sampled points.
TEST_P(PipeWireVideoTest, CapturesTheTestPictureAtItsRate)
{
    auto camera = StartCamera("testcam", GetParam());
    NodeRecorder nodes;
    Linux::PipeWireRegistry registry(&nodes);
    ASSERT_TRUE(registry.FindByName("testcam") || nodes.WaitAdded("testcam")) << camera->Err();

    FrameRecorder recorder(1);
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Name("testcam"), &recorder);
    EXPECT_EQ(stream.Node().mediaClass, "Video/Source");
    ASSERT_TRUE(recorder.WaitForFrames(45)) << camera->Err();
    EXPECT_EQ(stream.GetState(), State::Streaming);
    stream.Stop();

    const Linux::PipeWireFormat format = stream.Format();
    EXPECT_EQ(format.width, 640);
    EXPECT_EQ(format.height, 480);
    EXPECT_EQ(format.framerate.num, 30);
    EXPECT_EQ(format.framerate.den, 1);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const AVFrame& frame = *recorder.frames.front();
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480);
    EXPECT_EQ(frame.format, format.pixelFormat);
    EXPECT_EQ(frame.pts, recorder.times.front());

    // The full-level bars, left to right, sampled in the top half of the picture.
    const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
    for (int row : {10, 120, 240}) {
        for (int bar = 0; bar < 7; ++bar) {
            const Rgb pixel = PixelAt(frame, (2 * bar + 1) * 640 / 14, row);
            EXPECT_NEAR(pixel.r, bars[bar].r, 16) << "bar " << bar << " row " << row;
            EXPECT_NEAR(pixel.g, bars[bar].g, 16) << "bar " << bar << " row " << row;
            EXPECT_NEAR(pixel.b, bars[bar].b, 16) << "bar " << bar << " row " << row;
        }
    }
    // About 30 pictures a second: the typical spacing of the arrival times, not their extremes.
    const long long interval = MedianInterval(recorder.times);
    EXPECT_GT(interval, 25000);
    EXPECT_LT(interval, 45000);
    for (size_t i = 1; i < recorder.times.size(); ++i) EXPECT_GE(recorder.times[i], recorder.times[i - 1]);
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireVideoTest, ::testing::Values("BGRx", "RGBx", "I420", "YUY2"));

using PipeWireStreamTest = PipeWireSessionTest;

TEST_F(PipeWireStreamTest, ReportsTheNodeGoneWhenItsProducerStops)
{
    auto camera = StartCamera("testcam");
    NodeRecorder nodes;
    Linux::PipeWireRegistry registry(&nodes);
    const std::optional<Linux::PipeWireNode> node = registry.FindByName("testcam") ? registry.FindByName("testcam")
                                                                                    : nodes.WaitAdded("testcam");
    ASSERT_TRUE(node);

    FrameRecorder recorder;
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Serial(node->serial), &recorder);
    ASSERT_TRUE(recorder.WaitForFrames(3));
    camera->Signal(SIGINT);
    camera->Wait();
    ASSERT_TRUE(recorder.WaitForState(State::NodeGone));
    EXPECT_EQ(stream.GetState(), State::NodeGone);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.states.back(), State::NodeGone);
    EXPECT_NE(recorder.messages.back().find("'testcam' is gone"), std::string::npos) << recorder.messages.back();
}

}  // namespace
}  // namespace Quolin::Test
