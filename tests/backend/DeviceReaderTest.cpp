// DeviceReader on the generated devices: formats, pacing, time stamps, content, stopping,
// late pictures, and devices that cannot be opened.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "backend/CaptureBackend.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceReader.h"
#include "backend/InputPlan.h"
#include "platform/media/DataVideoFF.h"
#include "tests/backend/support/RecordingSplitter.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Backend {
namespace {

using Grabix::ICaptureSessionObserver;
using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::Record;
using Quolin::Test::RecordingSplitter;

// A negative width leaves out both size keys, a zero rateNum both rate keys, and a null
// pixelFormat its own key, so the device's defaults stand for what is left out. Only those values
// count as absent: a width of 0 or a rate of -5 is written into the settings as given, which the
// failure cases further down need.
Core::Property VideoSettings(int width, int height, long long rateNum, long long rateDen, const char* pixelFormat)
{
    Core::Property settings("settings");
    if (width >= 0) {
        settings.SetChild(SettingKeys::WIDTH, width);
        settings.SetChild(SettingKeys::HEIGHT, height);
    }
    if (rateNum != 0) {
        settings.SetChild(SettingKeys::FRAME_RATE_NUM, rateNum);
        settings.SetChild(SettingKeys::FRAME_RATE_DEN, rateDen);
    }
    if (pixelFormat) settings.SetChild(SettingKeys::PIXEL_FORMAT, std::string(pixelFormat));
    return settings;
}

// The first plane of a picture, row by row without padding: enough to tell pictures apart.
std::string FirstPlane(const Proc::IDataVideo& frame)
{
    const AVFrame* picture = frame.GetAVFrame();
    // The bytes a row's pixels take, as against linesize, which may add padding with undefined
    // content. A yuv420p row 640 wide gives 640 bytes, a bgra row 2560. Comparing the padding too
    // could make equal pictures look different.
    const int bytesPerRow = av_image_get_linesize(static_cast<AVPixelFormat>(picture->format), picture->width, 0);
    std::string plane;
    for (int row = 0; row < picture->height; ++row) {
        // Rows start linesize bytes apart but only bytesPerRow of them are kept, so a 640x480
        // yuv420p picture gives 640 * 480 = 307200 bytes whatever its alignment.
        plane.append(reinterpret_cast<const char*>(picture->data[0] + row * picture->linesize[0]),
                     static_cast<size_t>(bytesPerRow));
    }
    return plane;
}

// The first picture of a generated device, read straight from libavfilter's source.
std::string FirstPictureOf(const Device& device, const Core::Property& settings)
{
    // The same device and settings as the reader under test give the same input, so the two first
    // pictures can be compared byte for byte.
    const InputPlan plan = InputPlan::For(device, settings);
    // libavdevice's formats have to be registered before av_find_input_format can find them by
    // name.
    avdevice_register_all();
    AVFormatContext* input = nullptr;
    // EXPECT rather than ASSERT here and below: gtest's ASSERT macros return without a value,
    // which does not compile in a function that returns a string.
    EXPECT_EQ(avformat_open_input(&input, plan.url.c_str(), av_find_input_format(plan.formatName.c_str()), nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    EXPECT_GE(av_read_frame(input, packet), 0);
    const AVCodec* codec = avcodec_find_decoder(input->streams[0]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    // The stream's parameters carry the picture size and pixel format, which a raw video packet
    // does not hold itself. They must be in the context before the decoder is opened.
    avcodec_parameters_to_context(decoder, input->streams[0]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVFrame* picture = av_frame_alloc();
    EXPECT_EQ(avcodec_send_packet(decoder, packet), 0);
    EXPECT_EQ(avcodec_receive_frame(decoder, picture), 0);
    // FirstPlane copies the pixels into the string and the temporary wrapper is gone at the end of
    // this statement, so the frame can be freed next.
    const std::string plane = FirstPlane(*Proc::DataVideoFF::Wrap(picture));
    av_frame_free(&picture);
    avcodec_free_context(&decoder);
    av_packet_free(&packet);
    avformat_close_input(&input);
    return plane;
}

// One set of settings and the format the reader must report for it. The label goes into the
// failure messages, since all cases share one loop.
struct PatternCase {
    const char* label;
    Core::Property settings;
    int width, height;
    Proc::PixFmt pixelFormat;
    Core::Rational frameRate;
};

TEST(DeviceReader, PatternFormatFollowsItsSettings)
{
    // Each case sets only some keys and expects the pattern's defaults, 1280x720 yuv420p at 30
    // fps, for the rest. The 24000/1001 rate has to come back as that exact fraction, not as a
    // rounded 23.976.
    const PatternCase cases[] = {
        {"defaults", Core::Property("settings"), 1280, 720, Proc::PixFmt::YUV420P, Core::Rational(30)},
        {"bgra at 640x480, 5 fps", VideoSettings(640, 480, 5, 1, "bgra"), 640, 480, Proc::PixFmt::BGRA,
         Core::Rational(5)},
        {"1080p", VideoSettings(1920, 1080, 30, 1, nullptr), 1920, 1080, Proc::PixFmt::YUV420P, Core::Rational(30)},
        {"23.976 fps", VideoSettings(-1, -1, 24000, 1001, nullptr), 1280, 720, Proc::PixFmt::YUV420P,
         Core::Rational(24000, 1001)},
    };
    for (const PatternCase& each : cases) {
        DeviceReader reader(Catalog::TestPattern(), each.settings);
        reader.Open();
        const auto format = reader.VideoFormat();
        ASSERT_TRUE(format) << each.label;
        EXPECT_EQ(format->GetFrameInfo(), (Proc::FrameInfo{each.width, each.height})) << each.label;
        EXPECT_EQ(format->GetPixelFormat(), each.pixelFormat) << each.label;
        EXPECT_EQ(format->GetFrameRate(), each.frameRate) << each.label;
        EXPECT_FALSE(reader.AudioFormat()) << each.label;
    }
}

// The first run stores its planes and checks that each differs from the one before; the second
// run, on a new reader, must give the same planes again.
TEST(DeviceReader, PatternPicturesArePacedMovingAndRepeatable)
{
    constexpr size_t COUNT = 6;
    std::vector<std::string> firstRun;
    const Core::Property settings = VideoSettings(640, 480, 30, 1, nullptr);
    for (int run = 0; run < 2; ++run) {
        DeviceReader reader(Catalog::TestPattern(), settings);
        reader.Open();
        const auto entries = Record<IStreamVideo>(reader, COUNT)->Pushed();
        // Recording may hand back more than was asked for, so only a lower bound is checked. It
        // also ends the test before entries[i] could read past the end.
        ASSERT_GE(entries.size(), COUNT);
        // The picture Open decoded to learn the format is the first pushed.
        EXPECT_EQ(FirstPlane(*entries[0].frame), FirstPictureOf(*Catalog::TestPattern(), settings));
        // The first stamp depends on when the run started, so the others are checked by their
        // distance from it.
        const long long origin = entries[0].frame->GetTime();
        for (size_t i = 0; i < COUNT; ++i) {
            const auto& frame = *entries[i].frame;
            // Stamps on the frame clock: no jitter, no drift.
            EXPECT_EQ(frame.GetTime() - origin, av_rescale(static_cast<long long>(i), 1000000, 30)) << i;
            // A duration is the difference of two rounded stamps, so each picture ends where the
            // next begins. At 30 fps the stamps are 0, 33333, 66667 and 100000 us, and the
            // durations 33333, 33334 and 33333.
            EXPECT_EQ(frame.GetDuration(), av_rescale(static_cast<long long>(i) + 1, 1000000, 30) -
                                               av_rescale(static_cast<long long>(i), 1000000, 30));
            // Pushed when due, not before.
            EXPECT_GE(entries[i].arrival, frame.GetTime()) << i;
            // Captured pictures carry their number; fillers made later carry none.
            EXPECT_EQ(frame.GetAVFrame()->pts, static_cast<int64_t>(i));
            const std::string plane = FirstPlane(frame);
            if (run == 0) {
                if (i > 0) {
                    // The plane is stored only after this check, so back() is still picture i - 1.
                    EXPECT_NE(plane, firstRun.back()) << "picture " << i << " did not move";
                }
                firstRun.push_back(plane);
            } else {
                EXPECT_EQ(plane, firstRun[i]) << "picture " << i << " differs between runs";
            }
        }
    }
}

TEST(DeviceReader, ToneIsAStereoSineOnAContinuousTimeLine)
{
    DeviceReader reader(Catalog::TestTone(), Core::Property());
    reader.Open();
    const auto format = reader.AudioFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->GetSampleInfo(), (Proc::SampleInfo{48000, 2, Proc::SampleFmt::S16}));

    const auto entries = Record<IStreamAudio>(reader, 5)->Pushed();
    ASSERT_GE(entries.size(), 5u);
    const long long origin = entries[0].frame->GetTime();
    // Samples per channel before the current frame. Times are worked out from this total and not
    // by adding up rounded durations, so no error builds up: 1024 samples are 21333 us, 2048 are
    // 42667 and 3072 are exactly 64000.
    long long samples = 0;
    for (size_t i = 0; i < 5; ++i) {
        const auto& frame = *entries[i].frame;
        ASSERT_EQ(frame.GetSampleCount(), 1024);
        EXPECT_EQ(frame.GetTime() - origin, av_rescale(samples, 1000000, 48000)) << i;
        EXPECT_EQ(frame.GetTime() + frame.GetDuration(), origin + av_rescale(samples + 1024, 1000000, 48000)) << i;
        // Pushed once it has been "heard".
        EXPECT_GE(entries[i].arrival, frame.GetTime() + frame.GetDuration()) << i;
        // From the generator's first sample on: the one Open decoded is pushed too.
        const auto* data = reinterpret_cast<const int16_t*>(frame.GetAVFrame()->data[0]);
        // Every 97th sample is enough, 11 in each frame. The samples are interleaved, left at 2k
        // and right at 2k + 1, with a peak of 0.25 * 32768 = 8192; the tolerance of 2 allows for
        // rounding. As t runs on from frame to frame, a lost sample or a restarted phase would
        // show.
        for (int k = 0; k < 1024; k += 97) {
            const double t = static_cast<double>(samples + k) / 48000;
            EXPECT_NEAR(data[2 * k], 0.25 * 32768 * std::sin(2 * M_PI * 440 * t), 2.0) << "left, sample " << k;
            EXPECT_NEAR(data[2 * k + 1], 0.25 * 32768 * std::sin(2 * M_PI * 660 * t), 2.0) << "right, sample " << k;
        }
        samples += 1024;
    }
}

TEST(DeviceReader, StopEndsTheWaitForTheNextPicture)
{
    // One picture a second: a reader that slept through its wait would take a second.
    DeviceReader reader(Catalog::TestPattern(), VideoSettings(640, 480, 1, 1, nullptr));
    reader.Open();
    auto splitter = RecordingSplitter<IStreamVideo>::Create();
    // Run keeps its thread until the reader is stopped, so the stop has to come from this one.
    std::thread thread([&] { reader.Run(nullptr, splitter.get()); });
    // Once the first picture is out, the reader has up to a second to wait for the next, and the
    // stop falls into that wait.
    ASSERT_TRUE(splitter->WaitForPushed(1));
    const auto asked = std::chrono::steady_clock::now();
    reader.RequestStop();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(800));
    // The stop must not push the awaited picture early either.
    EXPECT_EQ(splitter->Pushed().size(), 1u);
}

// A producer held up (here by its splitter) finds the pictures due meanwhile too late: it
// reports them as skipped, each exactly once, and then goes on pushing on time.
TEST(DeviceReader, LatePicturesAreReportedSkippedNotLost)
{
    DeviceReader reader(Catalog::TestPattern(), VideoSettings(640, 480, 30, 1, nullptr));
    reader.Open();
    // Made before the recording starts, so that it catches what the reader logs when it stops.
    Quolin::Test::LogCapture log;
    // The sleep runs inside the push and so holds up the reader itself. Entries, unlike Pushed,
    // also holds the skipped pictures, which the count by pts below relies on.
    const auto entries = Record<IStreamVideo>(reader, 12, [](size_t pushed) {
                             if (pushed == 2) std::this_thread::sleep_for(std::chrono::milliseconds(400));
                         })->Entries();
    int skipped = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].frame->GetAVFrame()->pts, static_cast<int64_t>(i)) << "every picture once, in order";
        if (entries[i].skipped) {
            ++skipped;
            // A picture may be skipped only when it is more than four frame times late, about 133
            // ms at 30 fps; one that is less late has to be pushed.
            EXPECT_GT(entries[i].arrival, entries[i].frame->GetTime() + 4 * entries[i].frame->GetDuration());
        }
    }
    // 400 ms hold up 12 frame times; four of them a camera's buffers would have kept.
    EXPECT_GE(skipped, 6);
    // The last picture being on time shows that the reader caught up after the hold instead of
    // skipping for good.
    EXPECT_FALSE(entries.back().skipped);
    // Said once the reader stops, counting every picture that went out.
    EXPECT_TRUE(log.Contains("test:pattern: " + std::to_string(skipped) + " of " + std::to_string(entries.size()) +
                             " pictures skipped: generated too late"));
}

// A device that must fail to open. The message is only the beginning of the expected text, as a
// reason from the system or a library may follow it.
struct FailureCase {
    const char* label;
    Device::Description device;
    Core::Property settings;
    ICaptureSessionObserver::ErrorType type;
    const char* message;
};

// Builds a description by hand, so that a test can name devices that do not exist. Test devices
// also get a default mode, so a case with one bad setting does not fail for want of a size or
// rate.
Device::Description Describe(const std::string& id, Grabix::DeviceKind kind, const std::string& implName)
{
    Device::Description description;
    description.id = id;
    description.name = id;
    description.kind = kind;
    description.implName = implName;
    if (implName == ImplName::TEST) description.defaultMode = DefaultMode{640, 480, Core::Rational(30)};
    return description;
}

TEST(DeviceReader, DevicesThatCannotBeOpenedSayWhy)
{
    // No PulseAudio server is reachable through this name.
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    using Grabix::DeviceKind;
    const auto failed = ICaptureSessionObserver::ERROR_DEVICE_FAILED;
    // Settings that are not under test are left out with -1, 0 or null. The empty picture passes a
    // size of 0, which is written, and a rate of 0, which is not; the frame rate case passes -5
    // because 0 would just mean the default.
    const FailureCase cases[] = {
        {"missing camera", Describe("v4l2:/dev/video99", DeviceKind::Video, ImplName::V4L2), Core::Property(), failed,
         "v4l2:/dev/video99: cannot open: No such file or directory"},
        {"unreachable display", Describe("x11::4711", DeviceKind::Video, ImplName::X11), Core::Property(), failed,
         "x11::4711: cannot open"},
        {"missing card", Describe("alsa:hw:77", DeviceKind::Audio, ImplName::ALSA), Core::Property(), failed,
         "alsa:hw:77: cannot open"},
        {"no sound server", Describe("pulse:none", DeviceKind::Audio, ImplName::PULSE), Core::Property(), failed,
         "pulse:none: cannot open"},
        {"unknown pixel format", Describe("test:pattern", DeviceKind::Video, ImplName::TEST),
         VideoSettings(-1, -1, 0, 0, "nonsense"), failed, "test:pattern: unknown pixel format nonsense"},
        {"empty picture", Describe("test:pattern", DeviceKind::Video, ImplName::TEST),
         VideoSettings(0, 0, 0, 0, nullptr), failed, "test:pattern: picture size must be positive"},
        {"no frame rate", Describe("test:pattern", DeviceKind::Video, ImplName::TEST),
         VideoSettings(-1, -1, -5, 1, nullptr), failed, "test:pattern: frame rate must be positive"},
        {"unknown implementation", Describe("tape:1", DeviceKind::Audio, "tape"), Core::Property(), failed,
         "tape:1: no way to capture tape devices"},
    };
    for (const FailureCase& each : cases) {
        // Built outside the try block: even an impossible device must be accepted here and refused
        // only by Open.
        DeviceReader reader(Device::Create(each.device), each.settings);
        try {
            reader.Open();
            // This records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << each.label << ": opened";
        } catch (const DeviceError& error) {
            EXPECT_EQ(error.type, each.type) << each.label;
            // rfind with position 0 looks only at the start of the text, so a result of 0 means
            // that it begins with the message.
            EXPECT_EQ(std::string(error.what()).rfind(each.message, 0), 0u) << each.label << ": " << error.what();
        }
    }
    // The environment belongs to the whole process, and later tests must not inherit the
    // unreachable server.
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace Quolin::Backend
