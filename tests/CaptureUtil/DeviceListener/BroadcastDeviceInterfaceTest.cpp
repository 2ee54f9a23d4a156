/*
 * Sends window messages to the platform listener through a fake window and checks what an observer
 * receives and what is logged. A test subscribes its recorder before it broadcasts, polls with a
 * time limit because the message may be handled later, and unsubscribes before the recorder goes
 * out of scope. The last test gets its message from a real kernel event instead.
 */
#include "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.h"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win/WinUser.h"
#include "tests/CaptureUtil/DeviceListener/DeviceListenerTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using namespace std::chrono_literals;
using Quolin::Test::LogCapture;
using Quolin::Test::SpinUntil;
using Test::Recorder;
using Util::FakeWindow;

// Must match the text the listener logs, since three tests count lines by it.
const char* const RECEIPT = "Receipt message: WM_DEVICECHANGE";

using BroadcastDeviceInterfaceTest = Quolin::Test::QuietDevicesTest;

// The parameters include -1 and 0x1234, which point to nothing usable, and still three empty ids
// are expected: the parameters are not passed on.
TEST_F(BroadcastDeviceInterfaceTest, EveryDeviceChangeGivesOneEmptyNotificationWhateverItsParameters)
{
    LogCapture log(30);
    auto listener = BroadcastDeviceInterface::Create();
    EXPECT_EQ(listener->GetRefCount(), 1);
    Recorder recorder;
    listener->Subscribe(&recorder);
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0x1234);
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, -1);
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() == 3; }, 5s));
    EXPECT_EQ(recorder.Ids(), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(log.Count(RECEIPT), 3);
    for (const LogCapture::Line& line : log.Lines()) {
        const std::string source = "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.cpp";
        // Compares the end of the path, so the build directory does not matter. The min keeps the
        // start from wrapping below zero: a name shorter than source is taken whole and fails the
        // comparison.
        EXPECT_EQ(line.file.substr(line.file.size() - std::min(line.file.size(), source.size())), source);
    }
    listener->Unsubscribe(&recorder);
}

TEST_F(BroadcastDeviceInterfaceTest, OtherMessagesAreIgnoredWithoutALogLine)
{
    LogCapture log(30);
    auto listener = BroadcastDeviceInterface::Create();
    Recorder recorder;
    listener->Subscribe(&recorder);
    FakeWindow::Broadcast(WM_USER, 0, 0);
    // One below the handled message, which would expose a check for a range instead of the exact
    // value.
    FakeWindow::Broadcast(WM_DEVICECHANGE - 1, 0, 0);
    // Messages are handled in order: once this one is in, the two before it have been handled.
    FakeWindow::Broadcast(WM_DEVICECHANGE, 0, 0);
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() >= 1; }, 5s));
    EXPECT_EQ(recorder.Count(), 1u);
    // Counts lines of any text, so the two ignored messages may not have logged anything else
    // either.
    EXPECT_EQ(log.Lines().size(), 1u);
    listener->Unsubscribe(&recorder);
}

TEST_F(BroadcastDeviceInterfaceTest, BelowVerbosity30NothingIsLoggedAndTheNotificationStillGoesOut)
{
    // One below the 30 at which the other tests see the receipt line.
    LogCapture log(29);
    auto listener = BroadcastDeviceInterface::Create();
    Recorder recorder;
    listener->Subscribe(&recorder);
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() == 1; }, 5s));
    EXPECT_TRUE(log.Lines().empty());
    listener->Unsubscribe(&recorder);
}

TEST_F(BroadcastDeviceInterfaceTest, WithoutObserversAMessageIsHandledAndNothingElseHappens)
{
    LogCapture log(30);
    auto listener = BroadcastDeviceInterface::Create();
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    // With no observer, the receipt line is the one sign that the message was handled, so this
    // test needs verbosity 30.
    EXPECT_TRUE(SpinUntil([&] { return log.Count(RECEIPT) == 1; }, 5s));
}

// Writing "change" to a device's uevent file makes the kernel announce that device.
TEST(BroadcastDeviceInterfaceDevices, AKernelUeventReachesTheObserversAsADeviceChange)
{
    if (geteuid() != 0) GTEST_SKIP() << "writing a uevent file under /sys needs root";
    const char* const target = "/sys/devices/virtual/mem/null/uevent";
    if (access(target, W_OK) != 0) GTEST_SKIP() << target << " is not writable here";
    Quolin::Test::EnsureQtApplication();
    LogCapture log(30);
    auto listener = BroadcastDeviceInterface::Create();
    // A monitor that fails to open shows as a logged error. Stopping here keeps that apart from a
    // uevent that never arrived.
    ASSERT_EQ(log.CountSeverity(google::GLOG_ERROR), 0) << "the device event monitor did not open";
    Recorder recorder;
    listener->Subscribe(&recorder);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the write is done before the wait begins.
    std::ofstream(target) << "change";
    // Other devices may report at the same time, hence at least one; whatever their number, the
    // ids must be empty.
    EXPECT_TRUE(SpinUntil([&] { return recorder.Count() >= 1; }, 10s)) << "no notification for the uevent";
    EXPECT_EQ(recorder.Count(""), recorder.Count());
    EXPECT_GE(log.Count(RECEIPT), 1);
    listener->Unsubscribe(&recorder);
}

}  // namespace
}  // namespace Quolin::Grabix
