// The X11 screen of an X server without a screen (Xvfb): found, sized, and captured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "backend/BackendSession.h"
#include "backend/CaptureBackend.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceReader.h"
#include "tests/backend/support/Processes.h"
#include "tests/backend/support/RecordingSplitter.h"
#include "tests/backend/support/SessionRecorder.h"
#include "platform/capture/TimeShift.h"

namespace Quolin::Backend {
namespace {

class X11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
    }
    Quolin::Test::XServer server{800, 600};
};

TEST_F(X11Test, ScreenIsFoundWithItsSize)
{
    auto device = Catalog::Find("x11:" + server.Display());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetImplName(), "x11");
    EXPECT_EQ(device->GetKind(), Grabix::DeviceKind::Video);
    const auto modes = device->GetVideoModes();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].width, 800u);
    EXPECT_EQ(modes[0].height, 600u);
}

struct ScreenCase {
    const char* pixelFormat;  // null: as the server delivers
    Proc::PixFmt expected;
};

TEST_F(X11Test, ScreenIsCapturedAsDeliveredOrConverted)
{
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("x11:" + server.Display()));
    ASSERT_TRUE(device);
    for (const ScreenCase& each :
         {ScreenCase{nullptr, Proc::PixFmt::BGR0}, ScreenCase{"yuv420p", Proc::PixFmt::YUV420P}}) {
        Core::Property settings("settings");
        if (each.pixelFormat) settings.SetChild(SettingKeys::PIXEL_FORMAT, std::string(each.pixelFormat));
        DeviceReader reader(device, settings);
        reader.Open();
        ASSERT_TRUE(reader.VideoFormat());
        EXPECT_EQ(reader.VideoFormat()->GetPixelFormat(), each.expected);
        EXPECT_EQ(reader.VideoFormat()->GetFrameInfo(), (Proc::FrameInfo{800, 600}));
        EXPECT_EQ(reader.VideoFormat()->GetFrameRate(), Core::Rational(30));

        // Screen grabs are put on the frame grid: times rise by whole frames, however the
        // grabs jitter.
        const auto entries = Quolin::Test::Record<Proc::IStreamVideo>(reader, 3)->Pushed();
        const auto& first = *entries.front().frame;
        for (const auto& entry : entries) {
            const auto& frame = *entry.frame;
            EXPECT_EQ(frame.GetPixelFormat(), each.expected);
            const long long slot = frame.GetAVFrame()->pts - first.GetAVFrame()->pts;
            EXPECT_EQ(frame.GetTime() - first.GetTime(), av_rescale(slot, 1000000, 30));
            EXPECT_EQ(frame.GetDuration(), av_rescale(slot + 1, 1000000, 30) - av_rescale(slot, 1000000, 30));
        }
        for (size_t i = 1; i < entries.size(); ++i) {
            EXPECT_GT(entries[i].frame->GetTime(), entries[i - 1].frame->GetTime());
        }
    }
}

// A reader held up (a slow consumer, a descheduled thread) finds the grabber catching up
// with pictures that come faster than their rate says; their times still only rise, and
// none is put further ahead of when it came than the grid's tolerance (100 ms).
TEST_F(X11Test, PicturesAfterAStallStillRise)
{
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("x11:" + server.Display()));
    ASSERT_TRUE(device);
    DeviceReader reader(device, Core::Property("settings"));
    reader.Open();
    const auto entries = Quolin::Test::Record<Proc::IStreamVideo>(reader, 40, [](size_t pushed) {
                             if (pushed == 3) std::this_thread::sleep_for(std::chrono::seconds(1));
                         })->Pushed();
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GE(entries[i].frame->GetTime(), entries[i - 1].frame->GetTime() + entries[i - 1].frame->GetDuration())
            << "picture " << i;
    }
    for (const auto& entry : entries) EXPECT_LE(entry.frame->GetTime(), entry.arrival + 100000);
}

// A device read through libavdevice that goes away (here the X server, as a camera is
// unplugged) is reported once, named, with the reason (the display whose server went away, not
// the grabber's "Generic error in an external library"); its stream ends and the session stops
// without waiting for it.
TEST(X11Lost, AScreenWhoseServerGoesAwayIsReportedOnce)
{
    auto server = std::make_unique<Quolin::Test::XServer>(320, 240, Quolin::Test::XServer::Number::Apart);
    if (!server->Running()) GTEST_SKIP() << "Xvfb did not start";
    const std::string display = server->Display();
    const std::string id = "x11:" + display;
    auto device = boost::static_pointer_cast<Device>(Catalog::Find(id));
    ASSERT_TRUE(device);
    auto session = BackendSession::Create({{device, nullptr}}, ImplName::X11);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    auto stream = observer.videoProvider->CreateStream("video", nullptr);
    stream->SetTimeShift(Grabix::TimeShift::Create());

    server.reset();
    ASSERT_TRUE(observer.WaitFor(2));
    EXPECT_EQ(observer.Reports()[1].error, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(session->GetErrorText(), id + ": the X server of display " + display + " went away");
    EXPECT_TRUE(Quolin::Test::EndsAfterReading(*stream));
    session->Stop();
    EXPECT_EQ(observer.Kinds(), (std::vector<std::string>{"started", "error", "stopped"}));
}

// A pixel near the top left corner of a bgr0 picture (away from the pointer, which the
// grabber draws in the middle), as 0xRRGGBB.
uint32_t CornerPixel(const Proc::IDataVideo& frame)
{
    const AVFrame* picture = frame.GetAVFrame();
    const uint8_t* pixel = picture->data[0] + 10 * picture->linesize[0] + 10 * 4;
    return uint32_t{pixel[2]} << 16 | uint32_t{pixel[1]} << 8 | pixel[0];
}

// The picture Open takes is the first one pushed, and it lasts one frame period, however
// long the reader waits before it reads on: the grabber takes no picture meanwhile.
TEST_F(X11Test, TheFirstPictureIsRecordedAndLastsOneFramePeriod)
{
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("x11:" + server.Display()));
    ASSERT_TRUE(device);
    DeviceReader reader(device, Core::Property("settings"));
    reader.Open();
    // The screen changes, and some frame periods pass, before Run reads on (a session opens
    // its other devices and tells its host first).
    const auto result = Quolin::Test::RunProcess({"xsetroot", "-display", server.Display(), "-solid", "red"});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto entries = Quolin::Test::Record<Proc::IStreamVideo>(reader, 3)->Pushed();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_NE(CornerPixel(*entries[0].frame), 0xff0000u) << "not the picture Open took";
    EXPECT_EQ(CornerPixel(*entries[1].frame), 0xff0000u);
    EXPECT_EQ(entries[0].frame->GetDuration(), av_rescale(1, 1000000, 30));
    EXPECT_EQ(entries[1].frame->GetTime(), entries[0].frame->GetTime() + entries[0].frame->GetDuration());
}

}  // namespace
}  // namespace Quolin::Backend
