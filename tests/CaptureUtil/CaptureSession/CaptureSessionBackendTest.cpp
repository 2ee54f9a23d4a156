// The composite session over the real back end, reached through the plug-in's Registrator as
// a host reaches it, and dropped or stopped by its observer inside each of its reports, on
// whichever back-end thread delivers them. Run under ThreadSanitizer and AddressSanitizer.

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "CaptureUtil/Registrator.h"
#include "backend/BackendSession.h"
#include "backend/CaptureBackend.h"
#include "interfaces/ICaptureRegistry.h"
#include "platform/capture/TimeShift.h"
#include "tests/backend/support/Handshake.h"
#include "tests/backend/support/Processes.h"
#include "tests/backend/support/SessionRecorder.h"

namespace Quolin::Grabix {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::Latch;
using Quolin::Test::SessionRecorder;

class Registry final : public ICaptureRegistry {
public:
    boost::intrusive_ptr<IDeviceListener> GetDeviceListener() const override { return nullptr; }
    boost::intrusive_ptr<IDeviceMonitor> CreateDeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>&) override
    {
        return nullptr;
    }
    boost::intrusive_ptr<ICaptureSession> CreateCaptureSession(const CaptureSessionInitializer& initializer,
                                                               const boost::intrusive_ptr<ICaptureFactory>& factory) override
    {
        return sessionFactory(initializer, factory);
    }
    void RegisterDeviceMonitorFactory(const DeviceMonitorFactory&) override {}
    void RegisterCaptureSessionFactory(const CaptureSessionFactory& factory) override { sessionFactory = factory; }
    // Not kept: these tests make no device listener work.
    void RegisterDeviceListener(const boost::intrusive_ptr<IDeviceListener>&) override {}

private:
    CaptureSessionFactory sessionFactory;
};

// The back end's factory, keeping the sessions it makes so that a test can watch them.
class WatchedBackEnd final : public ICaptureFactory {
public:
    boost::intrusive_ptr<IDeviceMonitor> CreateFirstDeviceMonitor(const std::string& name) override
    {
        return backEnd->CreateFirstDeviceMonitor(name);
    }
    boost::intrusive_ptr<IDeviceMonitor> CreateSecondDeviceMonitor(const std::string& name) override
    {
        return backEnd->CreateSecondDeviceMonitor(name);
    }
    boost::intrusive_ptr<ICaptureSession> CreateSession(const CaptureSessionInitializer& initializer,
                                                        const std::string& implName) override
    {
        made.push_back(backEnd->CreateSession(initializer, implName));
        return made.back();
    }

    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd = Backend::CreateBackendFactory();
    std::vector<boost::intrusive_ptr<ICaptureSession>> made;

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

enum class Inside { Release, Stop };

struct ReportCase {
    const char* label;
    std::vector<std::string> devices;  // ids; "test:pattern!" asks for a pixel format that does not exist
    const char* report;                // the composite's report to act in
    Inside action;
};

class CaptureSessionBackendTest : public ::testing::Test {
protected:
    void SetUp() override { Registrator(&registry); }

    std::vector<DeviceUnit> Units(const std::vector<std::string>& ids)
    {
        std::vector<DeviceUnit> units;
        for (const std::string& id : ids) {
            Core::Property settings("settings");
            const bool broken = id.back() == '!';
            if (broken) settings.SetChild(Backend::SettingKeys::PIXEL_FORMAT, std::string("nonsense"));
            if (id.rfind("test:pattern", 0) == 0) {
                settings.SetChild(Backend::SettingKeys::WIDTH, 320);
                settings.SetChild(Backend::SettingKeys::HEIGHT, 240);
            }
            auto device = factory->backEnd->FindDevice(broken ? id.substr(0, id.size() - 1) : id);
            EXPECT_TRUE(device) << id;
            units.push_back({device, ICaptureSettings::Create(settings)});
        }
        return units;
    }

    // Runs one case: the observer acts inside the composite's report, on the back end's
    // thread that delivers it; meanwhile runs once the first report has come. Returns when
    // the back-end session has stopped and the thread that stopped it has finished.
    void Run(const ReportCase& each, const std::function<void()>& meanwhile = nullptr)
    {
        SCOPED_TRACE(each.label);
        factory->made.clear();
        std::vector<DeviceUnit> units = Units(each.devices);
        const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
        auto session =
            registry.CreateCaptureSession(CaptureSessionInitializer(units, noEffects, nullptr, Proc::PixFmt::NONE), factory);
        ASSERT_EQ(factory->made.size(), 1u);
        ICaptureSession* const raw = session.get();

        // The back-end session, watched directly: where it is stopped, and when that is over.
        SessionRecorder backEnd;
        Latch backEndStopped;
        backEnd.action = [&](const SessionRecorder::Report& report) {
            if (report.what == "stopped") Quolin::Test::OpenWhenThisThreadEnds(backEndStopped);
        };
        factory->made[0]->Subscribe(&backEnd);

        SessionRecorder host;
        std::thread::id reportThread;
        boost::intrusive_ptr<ICaptureStream<IStreamAudio>> stream;
        host.action = [&](const SessionRecorder::Report& report) {
            if (report.what == "started" && host.audioProvider) {
                stream = host.audioProvider->CreateStream("audio", nullptr);
                ASSERT_TRUE(stream);
                stream->SetTimeShift(TimeShift::Create());
            }
            if (report.what != each.report) return;
            reportThread = std::this_thread::get_id();
            if (each.action == Inside::Release) {
                session.reset();
            } else {
                raw->Stop();
            }
        };
        raw->Start(&host);
        ASSERT_TRUE(host.WaitFor(1));
        if (meanwhile) meanwhile();
        ASSERT_TRUE(backEndStopped.Wait()) << "the back-end session was never stopped";

        const auto backEndReports = backEnd.Reports();
        ASSERT_EQ(backEndReports.back().what, "stopped");
        EXPECT_NE(backEndReports.back().thread, reportThread)
            << "the back-end session was stopped on the thread of its own report";
        const auto reports = host.Reports();
        size_t acted = 0;
        while (acted < reports.size() && reports[acted].what != each.report) ++acted;
        ASSERT_LT(acted, reports.size());
        if (each.action == Inside::Release) {
            EXPECT_EQ(reports.size(), acted + 1) << "a released session tells nobody of its stop";
            EXPECT_EQ(factory->made[0]->GetRefCount(), 1) << "the composite let its back-end session go";
        } else {
            ASSERT_EQ(reports.size(), acted + 2);
            EXPECT_EQ(reports.back().what, "stopped");
        }
        if (stream) {
            // The back end stopped its splitter: the stream ends instead of waiting.
            EXPECT_TRUE(Quolin::Test::EndsAfterReading(*stream));
        }
        factory->made[0]->Unsubscribe(&backEnd);
        session.reset();
    }

    Registry registry;
    const boost::intrusive_ptr<WatchedBackEnd> factory{new WatchedBackEnd};
};

TEST_F(CaptureSessionBackendTest, DroppedOrStoppedInsideAReportOnABackEndThread)
{
    const ReportCase cases[] = {
        // OnStarted comes from the back end's start thread.
        {"released when started", {"test:tone", "test:pattern"}, "started", Inside::Release},
        {"stopped when started", {"test:tone", "test:pattern"}, "started", Inside::Stop},
        {"released when started with the tone alone", {"test:tone"}, "started", Inside::Release},
        // A device that cannot be opened is reported from the back end's start thread too.
        {"released on a failed open", {"test:tone", "test:pattern!"}, "error", Inside::Release},
        {"stopped on a failed open", {"test:tone", "test:pattern!"}, "error", Inside::Stop},
    };
    for (const ReportCase& each : cases) Run(each);
}

// OnStopped comes from inside the back-end session's Stop, on the thread that stops the
// composite: released there, the composite goes once its Stop is over.
TEST_F(CaptureSessionBackendTest, DroppedInsideItsStoppedReport)
{
    std::vector<DeviceUnit> units = Units({"test:tone", "test:pattern"});
    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    auto session =
        registry.CreateCaptureSession(CaptureSessionInitializer(units, noEffects, nullptr, Proc::PixFmt::NONE), factory);
    ICaptureSession* const raw = session.get();
    SessionRecorder host;
    host.action = [&](const SessionRecorder::Report& report) {
        if (report.what == "stopped") session.reset();
    };
    raw->Start(&host);
    ASSERT_TRUE(host.WaitFor(1));
    raw->Stop();
    const auto reports = host.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].what, "stopped");
    EXPECT_EQ(reports[1].thread, std::this_thread::get_id());
    EXPECT_FALSE(session);
    EXPECT_EQ(factory->made[0]->GetRefCount(), 1);
}

// A source that goes away once the session has started is reported from the back end's
// thread that read it.
TEST_F(CaptureSessionBackendTest, DroppedOrStoppedInsideTheReportOfALostSource)
{
    Quolin::Test::PulseDaemon pulse;
    if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
    setenv("PULSE_SERVER", pulse.Server().c_str(), 1);
    for (const Inside action : {Inside::Release, Inside::Stop}) {
        std::string module = pulse.Pactl({"load-module", "module-null-sink", "sink_name=lost"});
        while (!module.empty() && module.back() == '\n') module.pop_back();
        Run({action == Inside::Release ? "released" : "stopped", {"pulse:lost.monitor"}, "error", action},
            [&] { pulse.Pactl({"unload-module", module}); });
    }
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace Quolin::Grabix

int main(int argc, char** argv)
{
    // The device listener that Registrator makes needs an event loop's thread to be made on.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
