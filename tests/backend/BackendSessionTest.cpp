// The back end's sessions and factory: started with providers that stream the devices'
// frames, errors for devices that cannot be opened, stopped once, and the factory's parts.

#include <thread>

#include <gtest/gtest.h>

#include "backend/BackendSession.h"
#include "backend/CaptureBackend.h"
#include "backend/DeviceCatalog.h"
#include "platform/capture/TimeShift.h"
#include "tests/backend/support/Handshake.h"
#include "tests/backend/support/SessionRecorder.h"

namespace Quolin::Backend {
namespace {

using Grabix::ICaptureSessionObserver;
using Proc::IStreamAudio;
using Proc::IStreamVideo;

Grabix::DeviceUnit Unit(boost::intrusive_ptr<Device> device, Core::Property settings = Core::Property("settings"))
{
    return {std::move(device), Grabix::ICaptureSettings::Create(settings)};
}

Core::Property SmallPattern()
{
    Core::Property settings("settings");
    settings.SetChild(SettingKeys::WIDTH, 640);
    settings.SetChild(SettingKeys::HEIGHT, 480);
    return settings;
}

TEST(BackendSession, StartsWithProvidersThatStreamTheDevicesAndStopsOnce)
{
    auto session = BackendSession::Create({Unit(Catalog::TestPattern(), SmallPattern()), Unit(Catalog::TestTone())},
                                          ImplName::TEST);
    EXPECT_EQ(session->GetImplName(), "test");
    EXPECT_EQ(session->GetItems().size(), 2u);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    auto reports = observer.Reports();
    ASSERT_EQ(reports[0].what, "started");
    EXPECT_NE(reports[0].thread, std::this_thread::get_id()) << "the session opens its devices on its own thread";
    ASSERT_TRUE(observer.audioProvider && observer.videoProvider);
    EXPECT_FALSE(observer.videoProvider->IsSynthetic());

    // Streams made from the providers carry the devices' formats and their frames.
    auto timeShift = Grabix::TimeShift::Create();
    auto audio = observer.audioProvider->CreateStream("audio", nullptr);
    auto video = observer.videoProvider->CreateStream("video", nullptr);
    ASSERT_TRUE(audio && video);
    audio->SetTimeShift(timeShift);
    video->SetTimeShift(timeShift);
    ASSERT_TRUE(audio->GetFormatCodec() && video->GetFormatCodec());
    EXPECT_EQ(audio->GetFormatCodec()->GetSampleRate(), 48000);
    EXPECT_EQ(video->GetFormatCodec()->GetFrameInfo(), (Proc::FrameInfo{640, 480}));
    for (int i = 0; i < 3; ++i) {
        auto picture = video->GetData();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetFrameInfo(), (Proc::FrameInfo{640, 480}));
        auto sound = audio->GetData();
        ASSERT_TRUE(sound);
        // The first sound is cut where the shared time line starts, at the later device's first frame.
        if (i > 0) {
            EXPECT_EQ(sound->GetSampleCount(), 1024);
        }
    }

    session->Stop();
    reports = observer.Reports();
    ASSERT_EQ(reports.size(), 2u) << "OnStopped is reported before Stop returns";
    EXPECT_EQ(reports[1].what, "stopped");
    EXPECT_EQ(reports[1].thread, std::this_thread::get_id());
    // The splitters are stopped: the streams end instead of waiting for frames.
    EXPECT_FALSE(video->GetData());
    EXPECT_FALSE(audio->GetData());

    session->Stop();
    EXPECT_EQ(observer.Reports().size(), 2u);
}

TEST(BackendSession, ADeviceThatCannotBeOpenedIsAnErrorAndNoStart)
{
    Core::Property badFormat("settings");
    badFormat.SetChild(SettingKeys::PIXEL_FORMAT, std::string("nonsense"));
    auto session =
        BackendSession::Create({Unit(Catalog::TestTone()), Unit(Catalog::TestPattern(), badFormat)}, ImplName::TEST);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    auto reports = observer.Reports();
    EXPECT_EQ(reports[0].what, "error");
    EXPECT_EQ(reports[0].error, ICaptureSessionObserver::ERROR_DEVICE_FAILED);
    EXPECT_EQ(session->GetErrorText(), "test:pattern: unknown pixel format nonsense");
    session->Stop();
    reports = observer.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].what, "stopped");
}

TEST(BackendSession, OneDeviceOfAKindIsCaptured)
{
    auto session = BackendSession::Create(
        {Unit(Catalog::TestPattern(), SmallPattern()), Unit(Catalog::TestPattern()), Unit(Catalog::TestTone())},
        ImplName::TEST);
    EXPECT_EQ(session->GetItems().size(), 2u);
}

TEST(BackendSession, ReportsNothingUnlessStarted)
{
    Quolin::Test::SessionRecorder observer;
    {
        auto session = BackendSession::Create({Unit(Catalog::TestTone())}, ImplName::TEST);
        session->Subscribe(&observer);
        session->Stop();
    }
    {
        // Released while running: the devices stop, nobody hears of it.
        auto session = BackendSession::Create({Unit(Catalog::TestTone())}, ImplName::TEST);
        session->Start(&observer);
        ASSERT_TRUE(observer.WaitFor(1));
    }
    const auto reports = observer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].what, "started");
}

// What a host does inside a report, on the session's own thread.
enum class Inside { Stop, Release, StopAndRelease };

struct InsideCase {
    const char* label;
    bool openFails;  // the report is OnError from the start thread, else OnStarted
    Inside action;
};

// Stopping or releasing the session inside a report cannot wait for the thread the report
// runs on: the session stops when that thread is done with it, and goes when released.
TEST(BackendSession, StoppedOrReleasedInsideAReportOnItsOwnThread)
{
    const InsideCase cases[] = {
        {"Stop in OnStarted", false, Inside::Stop},
        {"release in OnStarted", false, Inside::Release},
        {"Stop and release in OnStarted", false, Inside::StopAndRelease},
        {"Stop in OnError", true, Inside::Stop},
        {"release in OnError", true, Inside::Release},
        {"Stop and release in OnError", true, Inside::StopAndRelease},
    };
    for (const InsideCase& each : cases) {
        SCOPED_TRACE(each.label);
        Core::Property badFormat("settings");
        badFormat.SetChild(SettingKeys::PIXEL_FORMAT, std::string("nonsense"));
        const auto tone = Catalog::TestTone();
        std::vector<Grabix::DeviceUnit> units{Unit(tone), Unit(Catalog::TestPattern(), SmallPattern())};
        if (each.openFails) units[1] = Unit(Catalog::TestPattern(), badFormat);
        auto session = BackendSession::Create(units, ImplName::TEST);
        units.clear();
        BackendSession* const raw = session.get();

        // The stream is made inside OnStarted, as a host does before the first frame.
        boost::intrusive_ptr<Grabix::ICaptureStream<IStreamAudio>> stream;
        Quolin::Test::Latch reportThreadEnded;
        std::thread::id reportThread;
        Quolin::Test::SessionRecorder observer;
        observer.action = [&](const Quolin::Test::SessionRecorder::Report& report) {
            if (report.what == "stopped") return;
            reportThread = std::this_thread::get_id();
            if (observer.audioProvider) {
                stream = observer.audioProvider->CreateStream("audio", nullptr);
                stream->SetTimeShift(Grabix::TimeShift::Create());
            }
            if (each.action != Inside::Release) session->Stop();
            if (each.action != Inside::Stop) session.reset();
            Quolin::Test::OpenWhenThisThreadEnds(reportThreadEnded);
        };
        raw->Start(&observer);

        ASSERT_TRUE(reportThreadEnded.Wait());
        auto reports = observer.Reports();
        ASSERT_GE(reports.size(), 1u);
        EXPECT_EQ(reports[0].what, each.openFails ? "error" : "started");
        if (each.action == Inside::Release) {
            // Released without Stop: the devices stop, nobody hears of it.
            EXPECT_EQ(reports.size(), 1u);
        } else {
            // OnStopped comes once the report is over, from the thread that delivered it.
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[1].what, "stopped");
            EXPECT_EQ(reports[1].thread, reportThread);
        }
        if (each.action != Inside::Stop) {
            EXPECT_EQ(tone->GetRefCount(), 1) << "the session has gone and let its devices go";
        }
        if (stream) {
            // Its splitter was stopped: the stream ends instead of waiting for frames.
            EXPECT_TRUE(Quolin::Test::EndsAfterReading(*stream));
        }
        if (session) session->Stop();
        EXPECT_EQ(observer.Reports().size(), reports.size());
    }
}

// A Stop inside a report and a Stop from outside at the same moment: whichever ends the
// session, OnStopped comes once, and before the outside Stop returns.
TEST(BackendSession, StopsInsideAndOutsideAReportAtOnce)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto session = BackendSession::Create({Unit(Catalog::TestTone())}, ImplName::TEST);
        Quolin::Test::SessionRecorder observer;
        Quolin::Test::Latch inReport;
        observer.action = [&](const Quolin::Test::SessionRecorder::Report& report) {
            if (report.what != "started") return;
            inReport.Open();
            session->Stop();
        };
        session->Start(&observer);
        ASSERT_TRUE(inReport.Wait());
        session->Stop();
        EXPECT_EQ(observer.Kinds(), (std::vector<std::string>{"started", "stopped"}));
    }
}

TEST(BackendFactory, MakesSessionsMonitorsAndFindsDevices)
{
    auto factory = CreateBackendFactory();
    auto video = factory->CreateFirstDeviceMonitor("default");
    auto audio = factory->CreateSecondDeviceMonitor("default");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->GetDevices(0).at(0)->GetId(), "test:pattern");
    EXPECT_EQ(audio->GetDevices(0).at(0)->GetId(), "test:tone");

    auto tone = factory->FindDevice("test:tone");
    ASSERT_TRUE(tone);
    EXPECT_FALSE(factory->FindDevice("test:noise"));
    std::vector<Grabix::DeviceUnit> units{{tone, nullptr}};
    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    auto session = factory->CreateSession(
        Grabix::CaptureSessionInitializer(units, noEffects, nullptr, Proc::PixFmt::NONE), "test");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetImplName(), "test");
    ASSERT_EQ(session->GetItems().size(), 1u);
    EXPECT_EQ(session->GetItems()[0].get(), static_cast<Core::IRefCountable*>(tone.get()));
}

}  // namespace
}  // namespace Quolin::Backend
