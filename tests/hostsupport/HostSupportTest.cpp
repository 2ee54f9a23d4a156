// The host-support library as a host uses it: the real plug-in loaded and registered, the real
// back end's monitor through the registry, and reports of other threads posted to the Qt
// thread.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "CaptureUtil/Version.h"
#include "backend/CaptureBackend.h"
#include "hostsupport/EncoderReports.h"
#include "hostsupport/ErrorText.h"
#include "hostsupport/Plugin.h"
#include "hostsupport/Poster.h"
#include "hostsupport/Registry.h"
#include "hostsupport/SessionReports.h"

namespace Quolin::HostSupport {
namespace {

// Runs the Qt thread's event loop until done holds, at most 10 s.
bool RunUntil(const std::function<bool()>& done)
{
    // Posted calls run inside processEvents, on the calling thread, so done may read what they
    // write without a lock. It is checked between rounds of about 10 ms at most.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more, so that a condition met in the last round before the limit still counts.
    return done();
}

std::string LoadError(const std::string& path)
{
    // The plug-in is only a local here: it is gone again before the function returns. An exception
    // that is not a runtime_error passes through and fails the test.
    try {
        Plugin plugin(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(HostSupportPlugin, LoadsTheRealPluginAndFillsTheRegistry)
{
    Registry registry;
    const auto backEnd = Backend::CreateBackendFactory();
    // Before a plug-in has registered, the registry has no listener to give and refuses to make a
    // monitor with a logic_error; the same two calls succeed after Register.
    EXPECT_FALSE(registry.GetDeviceListener());
    EXPECT_THROW(registry.CreateDeviceMonitor(backEnd), std::logic_error);

    Plugin plugin(CAPTUREUTIL_PLUGIN_PATH);
    EXPECT_EQ(plugin.Version(), CAPTUREUTIL_VERSION);
    plugin.Register(registry);
    EXPECT_TRUE(registry.GetDeviceListener());
    const auto devices = registry.CreateDeviceMonitor(backEnd)->GetDevices(0);
    // Looks for one known device among whatever else the back end lists, so real devices on the
    // machine do not matter.
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const auto& device) { return device->GetId() == "test:tone"; }));
    EXPECT_EQ(Plugin::FileName(), "libCaptureUtil.so." + std::to_string(CAPTUREUTIL_VERSION_MAJOR));
}

TEST(HostSupportPlugin, SaysWhyALibraryCannotServe)
{
    // Only the start of the message is compared, up to the first part of the path, which leaves
    // the reason that follows it free to differ.
    EXPECT_NE(LoadError("/nonexistent/libCaptureUtil.so").find("cannot load the capture plug-in: /nonexistent"),
              std::string::npos);
    // This library gets past loading, so the complaint is about what it lacks and not about the
    // file.
    EXPECT_NE(LoadError(CAPTUREUTIL_PLATFORM_PATH).find("has no Registrator"), std::string::npos);
}

TEST(HostSupportPoster, RunsPostedCallsOnItsThreadInOrderAndDropsThoseLeftWhenItGoes)
{
    const auto qtThread = std::this_thread::get_id();
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    {
        Poster poster;
        std::thread other([&] {
            // call is captured by value, because the loop variable is gone by the time the posted
            // calls run. The vectors need no lock: the posted calls touch them on the Qt thread.
            for (int call = 0; call < 3; ++call) poster.Post([&, call] {
                ran.push_back(call);
                threads.push_back(std::this_thread::get_id());
            });
        });
        // Joined before the event loop turns, so all three calls are already queued when the first
        // one runs.
        other.join();
        ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
        poster.Post([&] { ran.push_back(99); });  // not run: the poster goes first
    }
    // Gives a call that outlived its poster the chance to run: 99 would then follow 0, 1, 2 and
    // fail the comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (const auto thread : threads) EXPECT_EQ(thread, qtThread);
}

TEST(HostSupportReports, AnEncodersReportsReachTheQtThreadAsWords)
{
    const auto qtThread = std::this_thread::get_id();
    Poster poster;
    std::vector<std::string> heard;
    // started is left unset here, which is why OnStarted below adds nothing to heard.
    EncoderReports::Calls calls;
    calls.progress = [&](long long duration, long long bytes) {
        EXPECT_EQ(std::this_thread::get_id(), qtThread);
        heard.push_back("progress " + std::to_string(duration) + " " + std::to_string(bytes));
    };
    calls.failed = [&](const std::string& why) { heard.push_back("failed: " + why); };
    EncoderReports reports(poster, calls);
    std::thread encoder([&] {
        reports.OnStarted();  // nobody asked for it: nothing is posted
        reports.OnProgress(500000, 1234);
        reports.OnError(std::make_exception_ptr(std::runtime_error("the disk is full")));
        // An int carries no what() text, so the report falls back to a general sentence, the third
        // entry expected below.
        reports.OnError(std::make_exception_ptr(42));
    });
    encoder.join();
    // Three entries are due from the four reports: one progress and two failures.
    ASSERT_TRUE(RunUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"progress 500000 1234", "failed: the disk is full",
                                               "failed: the recording failed"}));
}

// A session that has words for its error, or none.
class Failing final : public Grabix::ICaptureSessionObservable {
public:
    explicit Failing(std::string words) : words(std::move(words)) {}
    std::string GetImplName() const override { return "test"; }
    std::string GetErrorText() const override { return words; }

private:
    const std::string words;
};

TEST(HostSupportReports, ASessionStartsOnItsThreadAndFailsOnTheQtThreadWithItsWords)
{
    const auto qtThread = std::this_thread::get_id();
    Poster poster;
    std::thread::id startedOn;
    std::vector<std::string> heard;
    SessionReports::Calls calls;
    // Unlike the other two calls, this one is not posted but runs on the reporting thread. That
    // thread both writes and reads startedOn, so it needs no lock.
    calls.started = [&](const SessionReports::AudioProvider&, const SessionReports::VideoProvider&) {
        startedOn = std::this_thread::get_id();
    };
    calls.failed = [&](const std::string& why, Grabix::ICaptureSessionObserver::ErrorType) {
        EXPECT_EQ(std::this_thread::get_id(), qtThread);
        heard.push_back(why);
    };
    calls.stopped = [&] { heard.push_back("stopped"); };
    SessionReports reports(poster, calls);
    const Failing busy("v4l2:/dev/video0: cannot open: Device or resource busy");
    // Without words of its own, this session's failure is told by its error type:
    // ERROR_DEVICE_LOST becomes "a device went away". For busy, the session's own words are used
    // instead.
    const Failing silent("");
    std::thread backEnd([&] {
        reports.OnStarted(&busy, nullptr, nullptr);
        EXPECT_EQ(startedOn, std::this_thread::get_id()) << "started is called inside the report";
        reports.OnError(&busy, Grabix::ICaptureSessionObserver::ERROR_DEVICE_BUSY);
        reports.OnError(&silent, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
        reports.OnStopped(&busy);
    });
    backEnd.join();
    // The two failures and the stop arrive in the order they were reported, although they crossed
    // from one thread to another.
    ASSERT_TRUE(RunUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"v4l2:/dev/video0: cannot open: Device or resource busy",
                                               "a device went away", "stopped"}));
}

}  // namespace
}  // namespace Quolin::HostSupport

int main(int argc, char** argv)
{
    // Made before the tests run, and on the same thread, which thereby becomes the Qt thread they
    // compare with; their event loop needs an application object.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
