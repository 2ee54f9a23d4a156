// The back end's catalogue: identifiers, and the modes the test pattern offers.

#include <gtest/gtest.h>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "backend/DeviceCatalog.h"

namespace Quolin::Backend {
namespace {

using Grabix::DeviceKind;
using Grabix::VideoCaptureSettingsFilter;
using Rate = VideoCaptureSettingsFilter::FrameRate;

TEST(Catalog, TestDevicesAreAlwaysThere)
{
    auto pattern = Catalog::Find("test:pattern");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->GetId(), "test:pattern");
    EXPECT_EQ(pattern->GetKind(), DeviceKind::Video);
    EXPECT_EQ(pattern->GetImplName(), "test");

    auto tone = Catalog::Find("test:tone");
    ASSERT_TRUE(tone);
    EXPECT_EQ(tone->GetKind(), DeviceKind::Audio);
    EXPECT_EQ(tone->GetImplName(), "test");
    EXPECT_TRUE(tone->GetVideoModes().empty());
}

TEST(Catalog, IdentifiersOfNothingFindNothing)
{
    for (const char* id : {"", "test", "test:", "test:noise", "v4l2:", "v4l2:/dev/null", "v4l2:/etc/passwd",
                           "v4l2:/dev/../etc/passwd", "v4l2:relative", "alsa:hw:42", "alsa:default",
                           "alsa:hw:", "alsa:hw:1;x", "pulse:", "x11:", "x11::4711", "camera:0", "nonsense"}) {
        EXPECT_FALSE(Catalog::Find(id)) << id;
    }
}

// What the pattern reports becomes, through the settings filter, the rates a user is
// offered for each size.
TEST(Catalog, PatternOffersTheStandardRatesOfItsRanges)
{
    VideoCaptureSettingsFilter::Modes modes;
    for (const Grabix::VideoModeRange& mode : Catalog::TestPattern()->GetVideoModes()) {
        VideoCaptureSettingsFilter::Process(mode.width, mode.height, mode.frameRates, modes);
    }
    const VideoCaptureSettingsFilter::Modes expected = {
        {{640, 480},
         {Rate(5), Rate(8), Rate(10), Rate(12), Rate(15), Rate(20), Rate(2397, 100), Rate(24), Rate(25),
          Rate(2997, 100), Rate(30)}},
        {{1280, 720}, {Rate(2997, 125), Rate(24), Rate(25), Rate(2997, 100), Rate(30)}},
        {{1920, 1080}, {Rate(30)}},
    };
    EXPECT_EQ(modes, expected);
}

}  // namespace
}  // namespace Quolin::Backend
