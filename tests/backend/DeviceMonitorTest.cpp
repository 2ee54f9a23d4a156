// The back end's device monitors: a uevent of a watched subsystem makes a monitor look again
// and report the difference; reports, subscriptions and listings on many threads at once.

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/DeviceCatalog.h"
#include "backend/DeviceMonitors.h"
#include "tests/backend/support/MonitorRecorder.h"

namespace Quolin::Backend {
namespace {

using Grabix::ICaptureDevice;

// Writing "change" to a device's uevent file makes the kernel send a uevent for it.
bool TriggerUevent()
{
    std::ofstream trigger("/sys/devices/virtual/mem/null/uevent");
    trigger << "change" << std::endl;
    return static_cast<bool>(trigger);
}

boost::intrusive_ptr<Device> Named(const std::string& id)
{
    Device::Description description;
    description.id = id;
    description.name = id;
    description.kind = Grabix::DeviceKind::Video;
    description.implName = ImplName::TEST;
    return Device::Create(description);
}

class BackEndMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !TriggerUevent()) GTEST_SKIP() << "needs root to trigger kernel uevents";
    }

    // Lists a, then (from step 1) a and b, then (from step 2) b alone. Other processes'
    // uevents may make it look more often; the list changes only with the step.
    boost::intrusive_ptr<BackendDeviceMonitor> MakeMonitor()
    {
        BackendDeviceMonitor::Config config;
        config.implName = "default";
        config.subsystems = {"mem"};
        config.scan = [this](const std::vector<PulseSource>&) {
            const int now = step.load();
            if (now == 0) return DeviceList{Named("a")};
            if (now == 1) return DeviceList{Named("a"), Named("b")};
            return DeviceList{Named("b")};
        };
        return BackendDeviceMonitor::Create(std::move(config));
    }

    std::atomic<int> step{0};
};

TEST_F(BackEndMonitorTest, UeventsOfItsSubsystemMakeItReportTheDifference)
{
    auto monitor = MakeMonitor();
    ASSERT_EQ(monitor->GetDevices(0).size(), 1u);
    Quolin::Test::MonitorRecorder observer;
    monitor->Subscribe(&observer);

    step = 1;
    ASSERT_TRUE(TriggerUevent());
    ASSERT_TRUE(observer.WaitForCount(1));
    EXPECT_EQ(observer.Reports(), std::vector<std::string>{"+b"});
    ASSERT_EQ(monitor->GetDevices(0).size(), 2u);

    step = 2;
    ASSERT_TRUE(TriggerUevent());
    ASSERT_TRUE(observer.WaitForCount(2));
    EXPECT_EQ(observer.Reports(), (std::vector<std::string>{"+b", "-a"}));
    const auto present = monitor->GetDevices(7);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0]->GetId(), "b");

    monitor->Unsubscribe(&observer);
    EXPECT_EQ(monitor->GetImplName(), "default");
}

// Observers come and go and the list is read while reports arrive; run under TSan.
TEST_F(BackEndMonitorTest, SubscriptionsAndListingsRaceWithReports)
{
    auto monitor = MakeMonitor();
    std::atomic<bool> done{false};
    std::thread churn([&] {
        Quolin::Test::MonitorRecorder passing;
        while (!done) {
            monitor->Subscribe(&passing);
            EXPECT_FALSE(monitor->GetDevices(0).empty());
            monitor->Unsubscribe(&passing);
        }
    });
    Quolin::Test::MonitorRecorder observer;
    monitor->Subscribe(&observer);
    for (int i = 1; i <= 2; ++i) {
        step = i;
        ASSERT_TRUE(TriggerUevent());
        ASSERT_TRUE(observer.WaitForCount(static_cast<size_t>(i)));
    }
    done = true;
    churn.join();
    monitor->Unsubscribe(&observer);
}

TEST(BackEndMonitors, VideoMonitorListsThePatternFirst)
{
    auto monitor = CreateVideoDeviceMonitor("default");
    const auto devices = monitor->GetDevices(0);
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0]->GetId(), "test:pattern");
    for (const auto& device : devices) EXPECT_EQ(device->GetKind(), Grabix::DeviceKind::Video) << device->GetId();
}

}  // namespace
}  // namespace Quolin::Backend
