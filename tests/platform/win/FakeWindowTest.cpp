#include "platform/win/FakeWindow.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <QThread>
#include <gtest/gtest.h>

#include "platform/win/WinUser.h"
#include "tests/platform/win/DeviceTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Util {
namespace {

using namespace std::chrono_literals;
using Quolin::Test::SpinFor;
using Quolin::Test::SpinUntil;

struct Received {
    unsigned int message;
    unsigned long long wParam;
    long long lParam;
    QThread* thread;
};

// A window that records what reaches it, and can run an action on each message.
class RecordingWindow : public FakeWindow {
public:
    RecordingWindow() : FakeWindow(nullptr) {}
    ~RecordingWindow() override { CloseWindow(); }

    void OnMessage(unsigned int message, unsigned long long wParam, long long lParam) override
    {
        received.push_back(Received{message, wParam, lParam, QThread::currentThread()});
        if (action) action(message);
    }

    size_t Count(unsigned int message) const
    {
        size_t count = 0;
        for (const Received& r : received) count += r.message == message;
        return count;
    }

    std::vector<Received> received;  // window's thread only
    std::function<void(unsigned int)> action;
};

using FakeWindowTest = Quolin::Test::QuietDevicesTest;

TEST_F(FakeWindowTest, PostedMessagesArriveInOrderOnTheWindowsThreadOnlyWhileItsLoopRuns)
{
    RecordingWindow window;
    window.Post(WM_USER, 1, -1);
    window.Post(WM_USER + 1, 2, -2);
    EXPECT_TRUE(window.received.empty());
    ASSERT_TRUE(SpinUntil([&] { return window.received.size() == 2; }, 5s));
    EXPECT_EQ(window.received[0].message, WM_USER);
    EXPECT_EQ(window.received[0].wParam, 1u);
    EXPECT_EQ(window.received[0].lParam, -1);
    EXPECT_EQ(window.received[1].message, WM_USER + 1);
    EXPECT_EQ(window.received[1].thread, QThread::currentThread());
}

TEST_F(FakeWindowTest, TheCallbackReceivesMessagesWhenOnMessageIsNotOverridden)
{
    std::vector<unsigned int> seen;
    FakeWindow window([&](unsigned int message, unsigned long long, long long) { seen.push_back(message); });
    window.Post(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    ASSERT_TRUE(SpinUntil([&] { return seen.size() == 1; }, 5s));
    EXPECT_EQ(seen[0], WM_DEVICECHANGE);
    // An empty callback is allowed and does nothing.
    FakeWindow silent(nullptr);
    silent.Post(WM_USER, 0, 0);
    SpinFor(20ms);
}

TEST_F(FakeWindowTest, ABroadcastReachesEveryLiveWindowAndNoDestroyedOne)
{
    RecordingWindow first, second;
    auto gone = std::make_unique<RecordingWindow>();
    gone.reset();
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(SpinUntil([&] { return first.received.size() == 1 && second.received.size() == 1; }, 5s));
    // A window made after the broadcast does not receive it.
    RecordingWindow later;
    FakeWindow::Broadcast(WM_USER, 0, 0);
    ASSERT_TRUE(SpinUntil([&] { return later.received.size() == 1; }, 5s));
    EXPECT_EQ(later.received[0].message, WM_USER);
}

TEST_F(FakeWindowTest, BroadcastsFromManyThreadsAreEachDeliveredOnce)
{
    RecordingWindow window;
    constexpr int THREADS = 4, EACH = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) FakeWindow::Broadcast(WM_USER + t, static_cast<unsigned long long>(i), 0);
        });
    }
    // Delivery runs while the senders are still posting.
    const bool all = SpinUntil([&] { return window.received.size() == THREADS * EACH; }, 30s);
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(all || SpinUntil([&] { return window.received.size() == THREADS * EACH; }, 10s));
    std::vector<unsigned long long> next(THREADS, 0);
    for (const Received& r : window.received) {
        const int t = static_cast<int>(r.message - WM_USER);
        ASSERT_EQ(r.wParam, next[t]) << "sender " << t;  // each sender's messages in its order
        ++next[t];
    }
}

TEST_F(FakeWindowTest, AWindowDestroyedFromInsideItsOwnMessageGetsNoFurtherMessage)
{
    auto* window = new RecordingWindow();
    int handled = 0;
    window->action = [&](unsigned int) {
        ++handled;
        delete window;
    };
    window->Post(WM_USER, 0, 0);
    window->Post(WM_USER, 1, 0);
    RecordingWindow witness;
    witness.Post(WM_USER, 0, 0);
    ASSERT_TRUE(SpinUntil([&] { return witness.received.size() == 1; }, 5s));
    SpinFor(20ms);
    EXPECT_EQ(handled, 1);
}

// A handler may run a nested event loop (a modal wait), in which further messages of its own
// window are handled. The window may be destroyed inside the nested message or, once the nested
// loop is over, by the outer handler; either way the message being handled outside finishes on
// a live window, and no later message reaches it. (A use of the window's Qt side after it was
// freed shows under the asan preset.)
TEST_F(FakeWindowTest, AWindowDestroyedAroundANestedLoopOutlivesTheMessagesBeingHandled)
{
    for (const bool insideNested : {false, true}) {
        SCOPED_TRACE(insideNested ? "destroyed inside the nested message" : "destroyed by the outer handler");
        auto* window = new RecordingWindow();
        int handled = 0;
        bool nestedHandled = false;
        bool gone = false;
        // The handler lives outside the window, which its nested call may destroy.
        const std::function<void(unsigned int)> handle = [&](unsigned int message) {
            ++handled;
            if (message == WM_USER + 1) {
                nestedHandled = true;
                if (insideNested) {
                    gone = true;
                    delete window;
                }
                return;
            }
            if (message != WM_USER) return;
            window->Post(WM_USER + 1, 0, 0);
            // The nested loop: spun long enough for anything it would delete to go.
            EXPECT_TRUE(SpinUntil([&] { return nestedHandled; }, 5s));
            SpinFor(20ms);
            if (!gone) {
                gone = true;
                delete window;
            }
        };
        window->action = [&handle](unsigned int message) { handle(message); };
        // Both arrive in one batch: the second must not reach the destroyed window.
        window->Post(WM_USER, 0, 0);
        window->Post(WM_USER + 2, 0, 0);
        RecordingWindow witness;
        witness.Post(WM_USER, 0, 0);
        ASSERT_TRUE(SpinUntil([&] { return witness.received.size() == 1 && gone; }, 5s));
        SpinFor(20ms);
        EXPECT_EQ(handled, 2);
    }
}

TEST_F(FakeWindowTest, AWindowDestroyedOnAnotherThreadWaitsForTheMessageBeingHandled)
{
    auto* window = new RecordingWindow();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> destroyed{false};
    bool destroyedDuringMessage = true;
    window->action = [&](unsigned int) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
        }
        // Nothing ends this wait: it keeps the message in hand long enough for a destructor
        // that did not wait to finish meanwhile, which the check below would see.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 200ms, [] { return false; });
        destroyedDuringMessage = destroyed.load();
    };
    window->Post(WM_USER, 0, 0);
    std::thread destroyer([&] {
        Quolin::Test::WaitFor(mutex, changed, 5s, [&] { return entered; });
        delete window;
        destroyed = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return entered; }, 5s));
    destroyer.join();
    EXPECT_FALSE(destroyedDuringMessage);
    // The window's Qt side goes later, on its own thread.
    SpinFor(20ms);
}

TEST_F(FakeWindowTest, AMonitorThatCannotBeOpenedLogsOneErrorAndPostedMessagesStillArrive)
{
    Quolin::Test::LogCapture log;
    FakeWindow::SetDeviceEventSource("no-such-source");
    RecordingWindow window;
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 1);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].text.find("Cannot open the device event monitor on the \"no-such-source\" source"),
              std::string::npos)
        << log.Lines()[0].text;
    window.Post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_TRUE(SpinUntil([&] { return window.received.size() == 1; }, 5s));
}

TEST(DeviceChangeEventOf, MapsUeventActionsToDeviceChangeCodes)
{
    const struct {
        const char* action;
        unsigned long long expected;
    } cases[] = {
        {"add", DBT_DEVICEARRIVAL}, {"remove", DBT_DEVICEREMOVECOMPLETE}, {"change", DBT_DEVNODES_CHANGED},
        {"move", DBT_DEVNODES_CHANGED}, {"bind", DBT_DEVNODES_CHANGED}, {"unbind", DBT_DEVNODES_CHANGED},
        {nullptr, DBT_DEVNODES_CHANGED},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(DeviceChangeEventOf(test.action), test.expected) << (test.action ? test.action : "(null)");
    }
}

// A real uevent: writing "change" to a device's uevent file makes the kernel announce it.
TEST(FakeWindowDevices, AKernelUeventArrivesAsDeviceChange)
{
    if (geteuid() != 0) GTEST_SKIP() << "writing a uevent file under /sys needs root";
    const char* candidates[] = {"/sys/devices/virtual/mem/null/uevent", "/sys/devices/virtual/mem/zero/uevent",
                                "/sys/devices/virtual/tty/tty/uevent"};
    const char* target = nullptr;
    for (const char* path : candidates) {
        if (access(path, W_OK) == 0) {
            target = path;
            break;
        }
    }
    if (!target) GTEST_SKIP() << "no writable uevent file under /sys/devices/virtual";

    Quolin::Test::EnsureQtApplication();
    Quolin::Test::LogCapture log;
    RecordingWindow window;
    ASSERT_EQ(log.CountSeverity(google::GLOG_ERROR), 0) << "the device event monitor did not open";
    std::ofstream(target) << "change";
    // Other processes may announce devices meanwhile; what matters is that a change arrives.
    ASSERT_TRUE(SpinUntil(
        [&] {
            for (const Received& r : window.received) {
                if (r.message == WM_DEVICECHANGE && r.wParam == DBT_DEVNODES_CHANGED && r.lParam == 0) return true;
            }
            return false;
        },
        10s))
        << "no WM_DEVICECHANGE after writing \"change\" to " << target;
}

}  // namespace
}  // namespace Quolin::Util
