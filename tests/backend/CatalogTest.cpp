// The back end's catalogue: identifiers, the files an identifier may open, and the modes
// the test pattern offers.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "backend/DeviceCatalog.h"
#include "backend/PipeWireCatalog.h"
#include "tests/support/TempDir.h"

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

// Whether path was opened while look ran: the kernel's inotify reports every open.
bool OpensFile(const std::string& path, const std::function<void()>& look)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
    look();
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof(events));
    close(watch);
    return got > 0;
}

// A v4l2 identifier opens a video node and nothing else: not a file reached through
// "/dev/..", not a plain file under /dev, not a device node of another kind (opening one,
// a watchdog say, may have effects of its own).
TEST(Catalog, V4l2IdentifiersOpenOnlyVideoNodes)
{
    Quolin::Test::TempDir directory;
    const std::string plain = directory.File("plain");
    std::ofstream(plain) << "not a camera";
    std::vector<std::pair<std::string, std::string>> cases = {
        {"v4l2:/dev/.." + plain, plain},
    };
    const std::string shmPlain = "/dev/shm/catalog-test-plain-" + std::to_string(getpid());
    const std::string shmNode = "/dev/shm/catalog-test-node-" + std::to_string(getpid());
    if (std::ofstream(shmPlain) << "not a camera") cases.push_back({"v4l2:" + shmPlain, shmPlain});
    // A node of the null device: a character device of another kind, opened by nobody else.
    if (mknod(shmNode.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) cases.push_back({"v4l2:" + shmNode, shmNode});

    for (const auto& [id, path] : cases) {
        boost::intrusive_ptr<Device> found;
        EXPECT_FALSE(OpensFile(path, [&, &id = id] { found = Catalog::Find(id); })) << id << " opened " << path;
        EXPECT_FALSE(found) << id;
    }
    unlink(shmPlain.c_str());
    unlink(shmNode.c_str());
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
        {{3840, 2160}, {Rate(24), Rate(25), Rate(30)}},
    };
    EXPECT_EQ(modes, expected);
}

// A daemon's nodes as the registry lists them, in its order: two cameras and two sinks of one
// name, a camera without a name and one whose name looks like a serial.
std::vector<Linux::PipeWireNode> Nodes()
{
    return {
        {1, 40, "cam", "Camera", "Video/Source"},       {2, 41, "cam", "", "Video/Source"},
        {3, 42, "", "", "Video/Source"},                {4, 43, "#7", "", "Video/Source"},
        {5, 44, "mic", "Microphone", "Audio/Source"},   {6, 45, "speaker", "Speaker", "Audio/Sink"},
        {7, 46, "speaker", "", "Audio/Sink"},           {8, 47, "out", "", "Stream/Output/Audio"},
    };
}

std::vector<std::string> Ids(const std::vector<boost::intrusive_ptr<Device>>& devices)
{
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device->GetId());
    return ids;
}

// A name finds the first node of that name: the later ones, and nodes whose name cannot be
// told from a serial, are listed by their serial, and each address finds its own node again.
TEST(Catalog, PipeWireNodesOfOneNameAreTakenApartBySerial)
{
    const auto video = Catalog::PipeWireDevices(Nodes(), DeviceKind::Video);
    EXPECT_EQ(Ids(video), (std::vector<std::string>{"pipewire:cam", "pipewire:#41", "pipewire:#42", "pipewire:#43"}));
    const auto audio = Catalog::PipeWireDevices(Nodes(), DeviceKind::Audio);
    EXPECT_EQ(Ids(audio),
              (std::vector<std::string>{"pipewire:mic", "pipewire:speaker.monitor", "pipewire:#46.monitor"}));
    const struct {
        const char* address;
        uint64_t serial;
        bool sinkMonitor;
    } found[] = {{"cam", 40, false}, {"#41", 41, false}, {"#43", 43, false},
                 {"speaker.monitor", 45, true}, {"#46.monitor", 46, true}};
    for (const auto& each : found) {
        std::string problem;
        const auto choice = Catalog::ChoosePipeWireNode(Nodes(), each.address, problem);
        ASSERT_TRUE(choice) << each.address << ": " << problem;
        EXPECT_EQ(choice->node.serial, each.serial) << each.address;
        EXPECT_EQ(choice->sinkMonitor, each.sinkMonitor) << each.address;
    }
}

// What an address finds that cannot be recorded is refused with one line saying why.
TEST(Catalog, PipeWireAddressesOfNoSourceSayWhy)
{
    const struct {
        const char* address;
        const char* problem;
    } refused[] = {
        {"mic.monitor", "pipewire:mic.monitor: the PipeWire node 'mic' is an Audio/Source, which has no monitor"},
        {"cam.monitor", "pipewire:cam.monitor: the PipeWire node 'cam' is a Video/Source, which has no monitor"},
        {"speaker", "pipewire:speaker: the PipeWire node 'speaker' is an Audio/Sink, not a source; "
                    "pipewire:speaker.monitor records what it plays"},
        {"out", "pipewire:out: the PipeWire node 'out' is a Stream/Output/Audio, not a source"},
        {"nosuch", "pipewire:nosuch: no PipeWire node 'nosuch'"},
        {"#99", "pipewire:#99: no PipeWire node with serial 99"},
    };
    for (const auto& each : refused) {
        std::string problem;
        EXPECT_FALSE(Catalog::ChoosePipeWireNode(Nodes(), each.address, problem)) << each.address;
        EXPECT_EQ(problem, each.problem);
    }
}

}  // namespace
}  // namespace Quolin::Backend
