// The uevent monitor against the kernel's own events: writing "change" to a device's uevent file
// makes the kernel announce that device, at once, to every socket that listens.
#include "platform/linux/uevent/UeventMonitor.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace Quolin::Linux {
namespace {

constexpr const char* TRIGGER = "/sys/devices/virtual/mem/null/uevent";
// Announced by this file's exact count alone: other tests, in parallel, announce mem/null.
constexpr const char* QUIET_DEVICE = "/sys/devices/virtual/mem/full";

bool Trigger(const std::string& uevent = TRIGGER)
{
    std::ofstream trigger(uevent);
    trigger << "change" << std::endl;
    return static_cast<bool>(trigger);
}

class UeventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access(TRIGGER, W_OK) != 0) GTEST_SKIP() << "needs root to trigger kernel uevents";
    }
};

TEST_F(UeventMonitorTest, HandsOverTheEventsOfItsSubsystemWithTheirActionAndDevice)
{
    UeventMonitor monitor("kernel", {"mem"});
    ASSERT_TRUE(Trigger(std::string(QUIET_DEVICE) + "/uevent"));
    int changes = 0;
    const bool overflowed = monitor.Drain([&](const Uevent& event) {
        // Other processes may announce devices of the subsystem meanwhile.
        if (event.action && event.syspath && std::strcmp(event.action, "change") == 0 &&
            std::string(event.syspath) == QUIET_DEVICE) {
            ++changes;
        }
        return true;
    });
    EXPECT_FALSE(overflowed);
    EXPECT_EQ(changes, 1);
}

TEST_F(UeventMonitorTest, EventsThatFoundNoRoomAreReportedAsAnOverflowAndTheRestStillArrive)
{
    UeventMonitor monitor("kernel", {"mem"});
    // The kernel's smallest buffer holds a few events; the socket filter drops other subsystems'
    // before they take room.
    monitor.SetReceiveBufferSize(1);
    constexpr int SENT = 64;
    for (int i = 0; i < SENT; ++i) ASSERT_TRUE(Trigger());
    int received = 0;
    const bool overflowed = monitor.Drain([&](const Uevent&) {
        ++received;
        return true;
    });
    EXPECT_TRUE(overflowed);
    EXPECT_GT(received, 0);
    EXPECT_LT(received, SENT);
    ASSERT_TRUE(Trigger());
    received = 0;
    EXPECT_FALSE(monitor.Drain([&](const Uevent&) {
        ++received;
        return true;
    }));
    EXPECT_GE(received, 1) << "the monitor stopped hearing events after the overflow";
}

TEST(UeventMonitor, ASourceThatDoesNotExistCannotBeOpened)
{
    try {
        UeventMonitor monitor("no-such-source");
        FAIL() << "opened";
    } catch (const UeventError& error) {
        EXPECT_EQ(error.step, UeventError::Step::Monitor);
        EXPECT_NE(std::string(error.what()).find("\"no-such-source\""), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace Quolin::Linux
