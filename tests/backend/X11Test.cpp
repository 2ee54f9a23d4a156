// The X11 screen of an X server without a screen (Xvfb): found, sized, and captured.

#include <thread>

#include <gtest/gtest.h>

#include "backend/CaptureBackend.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceReader.h"
#include "tests/backend/support/Processes.h"
#include "tests/backend/support/RecordingSplitter.h"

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

        auto splitter = Quolin::Test::RecordingSplitter<Proc::IStreamVideo>::Create();
        std::thread thread([&] { reader.Run(nullptr, splitter.get()); });
        ASSERT_TRUE(splitter->WaitForPushed(3));
        reader.RequestStop();
        thread.join();
        for (const auto& entry : splitter->Pushed()) {
            EXPECT_EQ(entry.frame->GetPixelFormat(), each.expected);
            EXPECT_EQ(entry.frame->GetDuration(), 33333);
        }
    }
}

}  // namespace
}  // namespace Quolin::Backend
