#include "platform/linux/portal/ScreenCastPortal.h"

#include <signal.h>

#include <functional>
#include <sstream>
#include <thread>

#include "tests/platform/linux/PipeWireTestSupport.h"
#include "tests/platform/win/DeviceTestSupport.h"

namespace Quolin::Test {
namespace {

using Linux::PipeWireMedia;
using Linux::PipeWireStream;
using Linux::PipeWireTarget;
using Linux::PortalError;
using Linux::ScreenCastPortal;

DesktopSession::Options Screen()
{
    DesktopSession::Options options;
    options.screen = true;
    return options;
}

ScreenCastPortal::Options On(const DesktopSession& session)
{
    ScreenCastPortal::Options options;
    options.busAddress = session.BusAddress();
    options.timeout = std::chrono::seconds(20);
    return options;
}

// Whether a BGRx picture shows sway's background, #336699, at (x, y).
bool ShowsBackground(const AVFrame& frame, int x, int y)
{
    const uint8_t* pixel = frame.data[0] + y * frame.linesize[0] + x * 4;
    return pixel[0] == 0x99 && pixel[1] == 0x66 && pixel[2] == 0x33;
}

// What a recorder got, for a failure's message: how many pictures, the last one's corners, the states.
std::string Seen(FrameRecorder& recorder)
{
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::ostringstream text;
    text << recorder.times.size() << " pictures";
    if (!recorder.frames.empty()) {
        const AVFrame& last = *recorder.frames.back();
        text << ", the last " << last.width << "x" << last.height << " format " << last.format;
        for (auto [x, y] : {std::pair{0, 0}, std::pair{last.width - 1, last.height - 1}}) {
            if (x < 0 || y < 0) continue;
            const uint8_t* pixel = last.data[0] + y * last.linesize[0] + x * 4;
            text << " (" << x << "," << y << ")=" << std::hex << int(pixel[2]) << "," << int(pixel[1]) << ","
                 << int(pixel[0]) << std::dec;
        }
    }
    text << "; states";
    for (size_t i = 0; i < recorder.states.size(); ++i) {
        text << " " << static_cast<int>(recorder.states[i]) << " " << recorder.messages[i];
    }
    return text.str();
}

class ScreenCastPortalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureQtApplication();
        if (!session.Running()) GTEST_SKIP() << "No desktop session: " << session.Problem();
    }

    DesktopSession session{Screen()};
};

TEST_F(ScreenCastPortalTest, CastsTheScreenOnTheRemoteItHandsOver)
{
    ScreenCastPortal portal(On(session));
    portal.Start();
    EXPECT_EQ(portal.Stream().width, 1280);
    EXPECT_EQ(portal.Stream().height, 720);

    FrameRecorder recorder(1000);
    PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Remote(portal.OpenPipeWireRemote(), portal.Stream().nodeId),
                          &recorder);
    // The first pictures may come before the background is drawn; one that shows it must come.
    // The cast sends a picture only when the screen changes, and its first one goes out as the
    // cast starts: when that reaches the link before this end of it runs, it is lost, and a
    // still screen sends no other. Once this end streams, a redraw sends one more.
    ASSERT_TRUE(recorder.WaitForState(PipeWireStream::State::Streaming)) << Seen(recorder);
    const auto showsBackground = [&] {
        return !recorder.frames.empty() && ShowsBackground(*recorder.frames.back(), 1279, 719);
    };
    const auto giveUp = std::chrono::steady_clock::now() + waitLimit;
    while (!recorder.Wait(showsBackground, std::chrono::seconds(2)) && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_TRUE(session.RedrawBackground());
    }
    ASSERT_TRUE(recorder.Wait(showsBackground, std::chrono::milliseconds(0))) << Seen(recorder);
    stream.Stop();

    const Linux::PipeWireFormat format = stream.Format();
    EXPECT_EQ(format.pixelFormat, AV_PIX_FMT_BGR0);
    EXPECT_EQ(format.width, 1280);
    EXPECT_EQ(format.height, 720);
    // A screen cast sends a picture when the screen changes, at most 30 a second.
    EXPECT_EQ(format.framerate.num, 0);
    EXPECT_EQ(format.maxFramerate.num, 30);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(ShowsBackground(*recorder.frames.back(), 0, 0));
}

// The second session starts from the first one's token, so it needs no choice: the back end,
// restarted to cast an output that does not exist, would refuse any session that asks.
TEST_F(ScreenCastPortalTest, ARestoreTokenStartsWithoutAskingAgain)
{
    std::string token;
    {
        ScreenCastPortal first(On(session));
        first.Start();
        token = first.RestoreToken();
    }
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(session.RestartCastBackend("NOSUCH-1")) << session.Problem();

    ScreenCastPortal::Options restoring = On(session);
    restoring.restoreToken = token;
    ScreenCastPortal second(restoring);
    second.Start();
    EXPECT_EQ(second.Stream().width, 1280);
    ScreenCastPortal asking(On(session));
    EXPECT_THROW(asking.Start(), PortalError);
}

// A portal that hangs (its back end, or the portal itself, stopped) is waited for as long as
// the caller said, and Interrupt ends the wait at once; each says so in one line.
TEST_F(ScreenCastPortalTest, AHungPortalIsWaitedForItsTimeOrUntilInterrupted)
{
    session.SignalDaemon("xdg-desktop-portal-wlr", SIGSTOP);
    ScreenCastPortal::Options briefly = On(session);
    briefly.timeout = std::chrono::seconds(1);
    ScreenCastPortal timed(briefly);
    try {
        timed.Start();
        ADD_FAILURE() << "a screen cast from a portal that hangs";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.GetReason(), PortalError::Reason::Timeout) << error.what();
        EXPECT_STREQ(error.what(), "The desktop portal did not answer CreateSession within 1 s");
    }

    // Waits its 20 s, unless interrupted.
    ScreenCastPortal interrupted(On(session));
    std::thread stopper([&interrupted] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        interrupted.Interrupt();
    });
    try {
        interrupted.Start();
        ADD_FAILURE() << "a screen cast from a portal that hangs";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.GetReason(), PortalError::Reason::Interrupted) << error.what();
    }
    stopper.join();

    session.SignalDaemon("xdg-desktop-portal-wlr", SIGCONT);
    session.SignalDaemon("xdg-desktop-portal", SIGSTOP);
    try {
        ScreenCastPortal::Probe(session.BusAddress(), std::chrono::seconds(1));
        ADD_FAILURE() << "a portal that hangs can cast";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.GetReason(), PortalError::Reason::Timeout) << error.what();
        EXPECT_STREQ(error.what(), "The desktop portal did not answer within 1 s");
    }
    session.SignalDaemon("xdg-desktop-portal", SIGCONT);
}

struct RefusalCase {
    const char* name;
    bool screen;
    std::string castOutput;
    bool screenCopyHelper;
    PortalError::Reason reason;
    const char* message;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class ScreenCastRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ScreenCastRefusalTest, SaysWhyInOneLine)
{
    EnsureQtApplication();
    if (!GetParam().screenCopyHelper && !DesktopSession::CastBackendNeedsHelper()) {
        GTEST_SKIP() << "This xdg-desktop-portal-wlr casts without DMA-BUF";
    }
    DesktopSession::Options options;
    options.screen = GetParam().screen;
    options.castOutput = GetParam().castOutput;
    options.screenCopyHelper = GetParam().screenCopyHelper;
    DesktopSession session(options);
    if (!session.Running()) GTEST_SKIP() << "No desktop session: " << session.Problem();
    try {
        ScreenCastPortal portal(On(session));
        portal.Start();
        ADD_FAILURE() << "a screen cast";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.GetReason(), GetParam().reason) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portal, ScreenCastRefusalTest,
    ::testing::Values(
        RefusalCase{"NoPortal", false, "HEADLESS-1", true, PortalError::Reason::NoPortal,
                    "No desktop portal (org.freedesktop.portal.Desktop) on the session bus"},
        // A back end that finds nothing to cast answers as a user who cancelled the choice.
        RefusalCase{"Cancelled", true, "NOSUCH-1", true, PortalError::Reason::Cancelled,
                    "SelectSources was cancelled"},
        // xdg-desktop-portal-wlr 0.7 without DMA-BUF cannot start the cast: response 2.
        RefusalCase{"Failed", true, "HEADLESS-1", false, PortalError::Reason::Failed, "failed Start (response 2)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A portal that can cast windows but no monitor (a desktop set to share windows only) is
// refused before anything is asked of the user, in one line.
TEST(ScreenCastSourceTest, APortalThatCannotCastAMonitorIsRefused)
{
    EnsureQtApplication();
    DesktopSession session;
    if (!session.Running()) GTEST_SKIP() << "No desktop session: " << session.Problem();
    ChildProcess portal({QUOLIN_FAKE_SCREENCAST_PORTAL, "2"}, session.Environment());
    ASSERT_TRUE(portal.WaitForOutput([](const std::string& out, const std::string&) { return out == "ready\n"; }))
        << portal.Err();
    const auto refused = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "a screen cast of a portal without monitors";
        } catch (const PortalError& error) {
            EXPECT_EQ(error.GetReason(), PortalError::Reason::Unsupported) << error.what();
            EXPECT_STREQ(error.what(), "The ScreenCast portal cannot cast a monitor");
        }
    };
    refused([&] { ScreenCastPortal::Probe(session.BusAddress(), std::chrono::seconds(5)); });
    refused([&] { ScreenCastPortal(On(session)).Start(); });
}

TEST(ScreenCastBusTest, NoBusIsAClearError)
{
    EnsureQtApplication();
    TempDir nowhere;
    ScreenCastPortal::Options options;
    options.busAddress = "unix:path=" + nowhere.File("bus");
    try {
        ScreenCastPortal portal(options);
        ADD_FAILURE() << "a screen cast without a bus";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.GetReason(), PortalError::Reason::NoBus);
        EXPECT_NE(std::string(error.what()).find("Cannot connect to the session bus at unix:path="), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace Quolin::Test
