// The back end's PipeWire devices against a private PipeWire daemon and a headless desktop with
// the ScreenCast portal (DesktopSession): the device reader on a camera node and on the screen,
// stopped from another thread at any moment, and a session whose node goes away.

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "backend/BackendSession.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceReader.h"
#include "backend/PipeWireCatalog.h"
#include "platform/foundation/UpTime.h"
#include "platform/linux/pipewire/PipeWireContext.h"
#include "tests/backend/support/Handshake.h"
#include "tests/backend/support/Processes.h"
#include "tests/backend/support/RecordingSplitter.h"
#include "tests/backend/support/SessionRecorder.h"
#include "tests/platform/linux/support/DesktopSession.h"
#include "tests/platform/win/DeviceTestSupport.h"

namespace Quolin::Backend {
namespace {

using Proc::IStreamVideo;
using Quolin::Test::ChildProcess;
using Quolin::Test::DesktopSession;
using Quolin::Test::Record;
using Quolin::Test::RecordingSplitter;

constexpr long long PERIOD = 1000000 / 30;

class PipeWireDeviceTest : public ::testing::Test {
protected:
    explicit PipeWireDeviceTest(DesktopSession::Options options = {}) : session(std::move(options)) {}

    void SetUp() override
    {
        if (!session.Running()) GTEST_SKIP() << "no desktop session: " << session.Problem();
        Linux::PipeWireContext::SetDefaultRemote(session.PipeWireSocket());
    }
    void TearDown() override { Linux::PipeWireContext::SetDefaultRemote(""); }

    // A live 640x480 BGRx picture at 30 fps as the camera node name, listed as device once this
    // returns: the tests' own picture node where it is built (pipewiresink can crash when a
    // reader links on a loaded machine), else GStreamer's.
    void StartCamera(const std::string& name = "testcam")
    {
#ifdef QUOLIN_TEST_PICTURE_NODE
        const std::vector<std::string> command{QUOLIN_TEST_PICTURE_NODE, name, "BGRx"};
#else
        const std::vector<std::string> command{
            "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
            "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1", "!", "pipewiresink", "mode=provide",
            "stream-properties=p,media.class=Video/Source,node.name=" + name};
#endif
        camera = std::make_unique<ChildProcess>(command, session.Environment());
        device.reset();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!device && std::chrono::steady_clock::now() < giveUp) {
            device = boost::static_pointer_cast<Device>(Catalog::Find("pipewire:" + name));
        }
        ASSERT_TRUE(device) << camera->Err();
    }

    DesktopSession session;
    std::unique_ptr<ChildProcess> camera;
    boost::intrusive_ptr<Device> device;
};

// A camera's pictures come at its own rate, each once, in order, on the up-time clock. (How
// far apart they come depends on the machine's load: the end-to-end test counts them.)
TEST_F(PipeWireDeviceTest, ReadsACameraAtItsRate)
{
    StartCamera();
    DeviceReader reader(device, Core::Property());
    const long long opening = Core::GetUpTime();
    reader.Open();
    EXPECT_EQ(reader.VideoFormat()->GetFrameInfo(), (Proc::FrameInfo{640, 480}));
    EXPECT_EQ(reader.VideoFormat()->GetFrameRate(), Core::Rational(30));
    const auto pushed = Record<IStreamVideo>(reader, 30)->Pushed();
    // Within the reading, give or take the slot a picture is moved to: a period back, or up to
    // 100 ms on (the grid keeps its pictures evenly spaced while they come unevenly).
    EXPECT_GE(pushed.front().frame->GetTime(), opening - PERIOD);
    EXPECT_LE(pushed.back().frame->GetTime(), Core::GetUpTime() + 100000);
    for (size_t i = 0; i < pushed.size(); ++i) {
        const AVFrame* picture = pushed[i].frame->GetAVFrame();
        EXPECT_EQ(picture->width, 640);
        EXPECT_EQ(picture->height, 480);
        EXPECT_NEAR(static_cast<double>(pushed[i].frame->GetDuration()), PERIOD, 1.0) << i;
        if (i > 0) {
            EXPECT_GT(pushed[i].frame->GetTime(), pushed[i - 1].frame->GetTime()) << i;
        }
    }
}

// Opened, read and stopped again and again, the stop coming from another thread while the
// reader waits for a picture, from the reader's own while it pushes one, or before it opens.
// Each round has a camera of its own: GStreamer's provider may stall when readers come and go.
TEST_F(PipeWireDeviceTest, StopsFromAnotherThreadAtAnyMoment)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StartCamera("cam" + std::to_string(round));
        DeviceReader reader(device, Core::Property());
        ASSERT_NO_THROW(reader.Open());
        const size_t wanted = static_cast<size_t>(round % 3 + 1);
        const bool stopInPush = round % 3 == 2;
        auto splitter = RecordingSplitter<IStreamVideo>::Create();
        Quolin::Test::Latch pushed;
        splitter->OnPush([&](size_t count) {
            if (count != wanted) return;
            if (stopInPush) reader.RequestStop();
            pushed.Open();
        });
        std::thread thread([&] { reader.Run(nullptr, splitter.get()); });
        const bool reached = pushed.Wait();
        std::thread stopper([&] { reader.RequestStop(); });
        stopper.join();
        thread.join();
        ASSERT_TRUE(reached);
        EXPECT_GE(splitter->Pushed().size(), wanted);
        if (stopInPush) {
            EXPECT_EQ(splitter->Pushed().size(), wanted);
        }
    }
    DeviceReader stopped(device, Core::Property());
    stopped.RequestStop();
    try {
        stopped.Open();
        ADD_FAILURE() << "opened after a stop";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.type, Grabix::ICaptureSessionObserver::ERROR_UNKNOWN) << error.what();
    }
}

// A node that goes away mid-recording is a lost device, reported once, naming the device; the
// session then stops as asked.
TEST_F(PipeWireDeviceTest, SessionReportsANodeThatGoesAwayOnce)
{
    StartCamera();
    auto backendSession = BackendSession::Create({{device, nullptr}}, ImplName::PIPEWIRE);
    Quolin::Test::SessionRecorder observer;
    backendSession->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    ASSERT_EQ(observer.Reports()[0].what, "started");
    auto stream = observer.videoProvider->CreateStream("video", nullptr);
    stream->SetTimeShift(Grabix::TimeShift::Create());

    camera->Signal(SIGKILL);
    ASSERT_TRUE(observer.WaitFor(2));
    EXPECT_EQ(observer.Reports()[1].what, "error");
    EXPECT_EQ(observer.Reports()[1].error, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(backendSession->GetErrorText().rfind("pipewire:testcam: the device went away", 0), 0u)
        << backendSession->GetErrorText();
    backendSession->Stop();
    ASSERT_TRUE(observer.WaitFor(3));
    EXPECT_EQ(observer.Kinds(), (std::vector<std::string>{"started", "error", "stopped"}));
}

DesktopSession::Options Screen()
{
    DesktopSession::Options options;
    options.screen = true;
    return options;
}

// One desktop for the suite: Qt reads the session bus's address once per process.
class PortalScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Quolin::Test::EnsureQtApplication();
        session = new DesktopSession(Screen());
        // The portal on the session's bus, and the grant kept in the session's own state folder.
        for (const std::string& entry : session->Environment()) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_STATE_HOME") {
                setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete session;
        session = nullptr;
    }

    void SetUp() override
    {
        if (!session->Running()) GTEST_SKIP() << "no desktop session: " << session->Problem();
        // The cast back end sends only damage, and its last cast took what the still desktop had.
        ASSERT_TRUE(session->RestartCastBackend("HEADLESS-1")) << session->Problem();
        Linux::PipeWireContext::SetDefaultRemote(session->PipeWireSocket());
        std::string problem;
        screen = Catalog::PortalScreen(problem);
        ASSERT_TRUE(screen) << problem;
    }
    void TearDown() override { Linux::PipeWireContext::SetDefaultRemote(""); }

    static DesktopSession* session;
    boost::intrusive_ptr<Device> screen;
};

DesktopSession* PortalScreenTest::session = nullptr;

// Whether the pictures (skipped ones too) take every slot of the frame grid, one after another.
::testing::AssertionResult EverySlotOnce(const std::vector<RecordingSplitter<IStreamVideo>::Entry>& entries)
{
    const long long first = entries.front().frame->GetTime();
    for (size_t i = 1; i < entries.size(); ++i) {
        const long long time = entries[i].frame->GetTime() - first;
        const long long expected = static_cast<long long>(i) * 1000000 / 30;
        if (std::abs(time - expected) > 1) {
            return ::testing::AssertionFailure() << "picture " << i << " at " << time << " us, not " << expected;
        }
    }
    return ::testing::AssertionSuccess();
}

// The portal sends a still desktop's picture once; the reader gives it on every slot of the
// frame grid, for longer than a read may wait for a picture.
TEST_F(PortalScreenTest, RepeatsAStillPictureOnTheFrameGrid)
{
    DeviceReader reader(screen, Core::Property());
    reader.Open();
    EXPECT_EQ(reader.VideoFormat()->GetFrameInfo(), (Proc::FrameInfo{1280, 720}));
    EXPECT_EQ(reader.VideoFormat()->GetFrameRate(), Core::Rational(30));
    // Six seconds: past the five a reader waits for a picture before it gives up.
    const auto entries = Record<IStreamVideo>(reader, 180)->Entries();
    ASSERT_GE(entries.size(), 180u);
    EXPECT_TRUE(EverySlotOnce(entries));
}

// A still desktop cast before has no damage left to send: the second cast says why no picture
// comes, rather than that the device delivered none.
TEST_F(PortalScreenTest, ASecondCastOfAStillDesktopSaysWhyNoPictureComes)
{
    DeviceReader first(screen, Core::Property());
    first.Open();
    first.Close();
    DeviceReader second(screen, Core::Property());
    try {
        second.Open();
        GTEST_SKIP() << "this compositor sends a first picture of a still desktop";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.type, Grabix::ICaptureSessionObserver::ERROR_DEVICE_FAILED);
        EXPECT_EQ(std::string(error.what()),
                  "portal:screen: the screen cast sent no first picture: it sends one when the screen changes, and "
                  "nothing on it changed since it was last cast");
    }
}

// A reader held up for longer than four periods reports the slots it came too late for as
// skipped, each once, and then goes on pushing.
TEST_F(PortalScreenTest, AReaderHeldUpReportsTheSlotsItMissedSkipped)
{
    DeviceReader reader(screen, Core::Property());
    reader.Open();
    const auto entries = Record<IStreamVideo>(reader, 20, [](size_t pushed) {
                             // Twelve periods without reading, as a starved machine would.
                             if (pushed == 2) std::this_thread::sleep_for(std::chrono::milliseconds(400));
                         })->Entries();
    EXPECT_TRUE(EverySlotOnce(entries));
    long long skipped = 0;
    for (const auto& entry : entries) skipped += entry.skipped;
    // Twelve periods held, of which a camera's buffers would have kept four; every picture
    // after the twentieth push came on time again.
    EXPECT_GE(skipped, 6);
}

}  // namespace
}  // namespace Quolin::Backend
