#include "platform/linux/pipewire/PipeWireStream.h"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "tests/platform/linux/PipeWireTestSupport.h"
#include "tests/support/LogCapture.h"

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
    // Source and target have the same size, so only the pixel format changes, and SWS_POINT keeps
    // neighbouring pixels from being blended into the sample.
    SwsContext* scale = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                       frame.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(static_cast<size_t>(frame.width) * frame.height * 3);
    uint8_t* planes[1] = {rgb.data()};
    // Rows are packed at three bytes per pixel without padding, which the index of the pixel below
    // relies on.
    const int strides[1] = {frame.width * 3};
    sws_scale(scale, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(scale);
    const uint8_t* pixel = &rgb[(static_cast<size_t>(y) * frame.width + x) * 3];
    return {pixel[0], pixel[1], pixel[2]};
}

// Fewer than two times give 0. With an even number of intervals the upper of the middle two is
// taken. One late frame hardly matters: times 0, 33, 66, 200 give intervals 33, 33, 134 and a
// median of 33.
long long MedianInterval(std::vector<long long> times)
{
    std::vector<long long> intervals;
    for (size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
    std::sort(intervals.begin(), intervals.end());
    return intervals.empty() ? 0 : intervals[intervals.size() / 2];
}

// The full-level bars, left to right, sampled in the top half of a picture.
void ExpectBars(const AVFrame& frame, const std::string& what)
{
    const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
    for (int row : {10, frame.height / 4, frame.height / 2}) {
        for (int bar = 0; bar < 7; ++bar) {
            const Rgb pixel = PixelAt(frame, (2 * bar + 1) * frame.width / 14, row);
            EXPECT_NEAR(pixel.r, bars[bar].r, 16) << what << ", bar " << bar << " row " << row;
            EXPECT_NEAR(pixel.g, bars[bar].g, 16) << what << ", bar " << bar << " row " << row;
            EXPECT_NEAR(pixel.b, bars[bar].b, 16) << what << ", bar " << bar << " row " << row;
        }
    }
}

// The parameter is the pixel format that the camera is started with.
class PipeWireVideoTest : public PipeWireSessionTest, public ::testing::WithParamInterface<const char*> {};

// One body for every layout: packed RGB (MemPtr buffers whose chunk stride is 0, so the stride is
// ours to compute), planar and packed YUV. The colour bars show a wrong stride or plane offset as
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

    ExpectBars(frame, "the first picture");
    // About 30 pictures a second: the typical spacing of the arrival times, not their extremes.
    const long long interval = MedianInterval(recorder.times);
    EXPECT_GT(interval, 25000);
    EXPECT_LT(interval, 45000);
    for (size_t i = 1; i < recorder.times.size(); ++i) EXPECT_GE(recorder.times[i], recorder.times[i - 1]);
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireVideoTest, ::testing::Values("BGRx", "RGBx", "I420", "YUY2"));

class PipeWireStreamTest : public PipeWireSessionTest {
protected:
    // The BGRx camera testcam with further arguments, once the daemon lists it.
    std::unique_ptr<ChildProcess> StartListedCamera(const std::vector<std::string>& further)
    {
        auto camera = StartCamera("testcam", "BGRx", further);
        NodeRecorder nodes;
        Linux::PipeWireRegistry registry(&nodes);
        EXPECT_TRUE(registry.FindByName("testcam") || nodes.WaitAdded("testcam")) << camera->Err();
        return camera;
    }
};

// A node that renegotiates while it is captured (a camera switched to another mode) is
// followed: the frames after the change have its new size and format, and show its picture.
TEST_F(PipeWireStreamTest, FollowsANodeThatRenegotiates)
{
    auto camera = StartListedCamera({"640", "480", "--then", "I420", "320x240"});

    FrameRecorder recorder;
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Name("testcam"), &recorder);
    ASSERT_TRUE(recorder.WaitForFrames(3)) << camera->Err();
    camera->Signal(SIGUSR1);
    ASSERT_TRUE(recorder.Wait([&] { return !recorder.frames.empty() && recorder.frames.back()->width == 320; }))
        << camera->Out() << camera->Err();
    const Linux::PipeWireFormat format = stream.Format();
    stream.Stop();
    EXPECT_EQ(format.pixelFormat, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(format.width, 320);
    EXPECT_EQ(format.height, 240);

    std::lock_guard<std::mutex> lock(recorder.mutex);
    bool changed = false;
    for (size_t i = 0; i < recorder.frames.size(); ++i) {
        const AVFrame& frame = *recorder.frames[i];
        changed = changed || frame.width == 320;
        // Once changed, never back: no picture of the old format comes late.
        EXPECT_EQ(frame.width, changed ? 320 : 640) << "frame " << i;
        EXPECT_EQ(frame.height, changed ? 240 : 480) << "frame " << i;
        EXPECT_EQ(frame.format, changed ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR0) << "frame " << i;
        ExpectBars(frame, "frame " + std::to_string(i));
    }
}

// A producer that draws smaller pictures into the buffers of the format it negotiated, without
// renegotiating (GStreamer's pipewiresink 0.3 on a caps change), sends pictures that cannot be
// read as that format: they are skipped and said once, and what is delivered, before and after
// it goes back to its format, is its whole picture, never a part of the smaller one.
TEST_F(PipeWireStreamTest, SkipsPicturesSmallerThanTheirFormat)
{
    auto camera = StartListedCamera({"640", "480", "--then", "BGRx", "320x240"});

    LogCapture log;
    FrameRecorder recorder;
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Name("testcam"), &recorder);
    ASSERT_TRUE(recorder.WaitForFrames(3)) << camera->Err();
    camera->Signal(SIGUSR2);
    const std::string said = "The PipeWire node 'testcam' sends pictures smaller than its format, 640x480 bgr0, "
                             "without renegotiating it: they are skipped";
    const auto giveUp = std::chrono::steady_clock::now() + waitLimit;
    while (!log.Contains(said) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(log.Contains(said)) << camera->Out();
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        before = recorder.times.size();
    }
    camera->Signal(SIGUSR2);
    ASSERT_TRUE(recorder.WaitForFrames(before + 3)) << camera->Out();
    stream.Stop();
    EXPECT_EQ(log.Count(said), 1);

    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (size_t i = 0; i < recorder.frames.size(); ++i) {
        ASSERT_EQ(recorder.frames[i]->width, 640);
        ExpectBars(*recorder.frames[i], "frame " + std::to_string(i));
    }
}

TEST_F(PipeWireStreamTest, ReportsTheNodeGoneWhenItsProducerStops)
{
    auto camera = StartCamera("testcam");
    NodeRecorder nodes;
    Linux::PipeWireRegistry registry(&nodes);
    const std::optional<Linux::PipeWireNode> node = registry.FindByName("testcam") ? registry.FindByName("testcam")
                                                                                    : nodes.WaitAdded("testcam");
    ASSERT_TRUE(node);

    FrameRecorder recorder;
    // The serial ties the stream to this very node, where a name could also match a later one.
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Serial(node->serial), &recorder);
    // Frames have to flow before the camera is stopped, so that what is tested is the loss of a
    // running source.
    ASSERT_TRUE(recorder.WaitForFrames(3));
    camera->Signal(SIGINT);
    camera->Wait();
    ASSERT_TRUE(recorder.WaitForState(State::NodeGone));
    EXPECT_EQ(stream.GetState(), State::NodeGone);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // NodeGone has to be the last state reported, with nothing after it.
    EXPECT_EQ(recorder.states.back(), State::NodeGone);
    EXPECT_NE(recorder.messages.back().find("'testcam' is gone"), std::string::npos) << recorder.messages.back();
}

}  // namespace
}  // namespace Quolin::Test

namespace Quolin::Test {
namespace {

using Linux::PipeWireMedia;
using Linux::PipeWireStream;
using Linux::PipeWireTarget;

class PipeWireAudioTest : public PipeWireSessionTest {
protected:
    // A mono null sink (its channels differ from the stereo default) playing a 440 Hz sine at
    // FFmpeg's level of 1/8.
    void SetUp() override
    {
        PipeWireSessionTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be checked here before
        // the tools are run.
        if (IsSkipped()) return;
        // object.linger keeps the sink alive after pw-cli exits; without it the node would go away
        // with the client that made it.
        ASSERT_EQ(session
                      .Run({"pw-cli", "create-node", "adapter",
                            "{ factory.name=support.null-audio-sink node.name=testsink media.class=Audio/Sink "
                            "object.linger=true audio.position=[MONO] }"})
                      .ExitCode(),
                  0);
        // A minute of sound, far more than the two seconds the capture needs, so the player does
        // not run out during the test.
        ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60",
                              "-ac", "1", "-y", files.File("sine.wav")})
                      .ExitCode(),
                  0);
        player = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pw-play", "--target", "testsink", files.File("sine.wav")}, session.Environment());
    }

    TempDir files;
    // Declared after files, so it is destroyed before the directory that holds the file it plays.
    std::unique_ptr<ChildProcess> player;
};

TEST_F(PipeWireAudioTest, CapturesASinksMonitorWithTheNodesChannels)
{
    FrameRecorder recorder(100000);
    Linux::PipeWireStreamOptions options;
    // A sink takes sound in and is not a source itself; this option is what lets the stream record
    // what is played into it.
    options.captureSinkMonitor = true;
    PipeWireStream stream(PipeWireMedia::Audio, PipeWireTarget::Name("testsink"), &recorder, options);
    // Two seconds of sound, of which the last one is measured: the first may begin in silence.
    auto samples = [&] {
        long long count = 0;
        for (const AVFrame* frame : recorder.frames) count += frame->nb_samples;
        return count;
    };
    ASSERT_TRUE(recorder.Wait([&] { return samples() >= 2 * 48000; })) << player->Err();
    stream.Stop();

    const Linux::PipeWireFormat format = stream.Format();
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channels, 1);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::vector<float> sound;
    for (const AVFrame* frame : recorder.frames) {
        ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLT);
        ASSERT_EQ(frame->ch_layout.nb_channels, 1);
        ASSERT_EQ(frame->sample_rate, 48000);
        const float* data = reinterpret_cast<const float*>(frame->data[0]);
        // With one channel, nb_samples is also the number of floats in the plane, which is why the
        // channel count is checked first.
        sound.insert(sound.end(), data, data + frame->nb_samples);
    }
    // Keeps the last 48000 samples, one second. The wait for two seconds above guarantees that
    // there are that many.
    sound.erase(sound.begin(), sound.end() - 48000);
    double energy = 0;
    int crossings = 0;
    for (size_t i = 0; i < sound.size(); ++i) {
        energy += double(sound[i]) * sound[i];
        // A sine changes sign twice in each period, so 440 Hz over one second gives about 880
        // crossings, halved below. Zero counts as positive, so a sample of exactly 0 does not add
        // a crossing of its own.
        if (i > 0 && (sound[i - 1] < 0) != (sound[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(crossings / 2.0, 440, 3);
    // 1/8 amplitude: an RMS of 0.0884 (-21 dBFS).
    EXPECT_NEAR(std::sqrt(energy / sound.size()), 0.0884, 0.01);
    // Each frame is stamped with the time of its first sample: consecutive stamps step by about
    // the duration of the frame before (arrival jitter aside).
    long long covered = 0;
    for (const AVFrame* frame : recorder.frames) covered += frame->nb_samples * 1000000LL / 48000;
    const long long span = recorder.times.back() - recorder.times.front();
    // The span runs from the start of the first frame to the start of the last, so the last
    // frame's own duration is taken off. With three frames of 1024 samples: 63,999 - 21,333 =
    // 42,666 us.
    EXPECT_NEAR(static_cast<double>(span), static_cast<double>(covered - recorder.frames.back()->nb_samples * 1000000LL / 48000),
                200000.0);
}

TEST_F(PipeWireAudioTest, RefusesWhatIsNotASourceOfItsMedium)
{
    const struct {
        PipeWireMedia media;
        PipeWireTarget target;
        const char* message;
    } cases[] = {
        {PipeWireMedia::Audio, PipeWireTarget::Name("testsink"), "'testsink' is a Audio/Sink, not an audio source"},
        {PipeWireMedia::Video, PipeWireTarget::Name("testsink"), "not a video source"},
        {PipeWireMedia::Audio, PipeWireTarget::Name("nosuch"), "No PipeWire node 'nosuch'"},
        {PipeWireMedia::Video, PipeWireTarget::Serial(987654321), "No PipeWire node with serial 987654321"},
    };
    for (const auto& refused : cases) {
        FrameRecorder recorder;
        try {
            // The refusal comes from the constructor, so no stream object is left to stop. The
            // first case names the same sink that was captured above, here without
            // captureSinkMonitor.
            PipeWireStream stream(refused.media, refused.target, &recorder);
            ADD_FAILURE() << "a stream on " << refused.message;
        } catch (const Linux::PipeWireError& error) {
            // Looks for a part of the text, so the message may say more around it.
            EXPECT_NE(std::string(error.what()).find(refused.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace Quolin::Test
