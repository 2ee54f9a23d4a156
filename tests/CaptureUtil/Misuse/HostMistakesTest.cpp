// The mistakes a host can make with the plug-in, made through its exported entry points and
// the real back end as a host makes them: each one fails loudly (an exception, or the
// encoder's OnError, with words that say what went wrong), and none leaves a file that does
// not play.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QCoreApplication>

#include "CaptureUtil/Encoder/Encoder.h"
#include "CaptureUtil/Registrator.h"
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "backend/CaptureBackend.h"
#include "hostsupport/Registry.h"
#include "platform/capture/TimeShift.h"
#include "platform/foundation/UpTime.h"
#include "tests/CaptureUtil/CaptureSession/CaptureSessionFakes.h"
#include "tests/backend/support/SessionRecorder.h"
#include "tests/platform/encoding/support/MediaCheck.h"
#include "tests/platform/encoding/support/TestStreams.h"
#include "tests/support/TempDir.h"

namespace Quolin::Grabix {
namespace {

using Proc::IStreamAudio;
using Quolin::Test::EventRecorder;
using Quolin::Test::TempDir;
using ::testing::HasSubstr;

// What a host holds between its session and its encoders: a producer's splitter of sound,
// and the time line of its capture streams.
class Host {
public:
    Host()
    {
        Registrator(&registry);
        const auto tone = Quolin::Test::ToneStream::Create({{48000, 2, Proc::SampleFmt::S16}, 1024, 48000});
        splitter->SetFormatCodec(tone->GetFormatCodec());
    }

    boost::intrusive_ptr<ICaptureStream<IStreamAudio>> StreamOnTheLine()
    {
        auto stream = splitter->CreateStream("audio", nullptr);
        stream->SetTimeShift(timeShift);
        return stream;
    }

    // Starts an encoder on stream into path; what Start threw, or empty.
    std::string Start(boost::intrusive_ptr<IEncoder>& encoder, EventRecorder& events,
                      const boost::intrusive_ptr<IStreamAudio>& stream, const std::string& path)
    {
        encoder = Encoder::Create(&events);
        std::string extension;
        try {
            encoder->StartWith(extension, stream, nullptr, path, {"wav", ""});
        } catch (const std::invalid_argument& refused) {
            return refused.what();
        }
        return "";
    }

    // The session of the real back end's tone; its audio provider once it has started.
    boost::intrusive_ptr<ICaptureSession> StartedToneSession(Quolin::Test::SessionRecorder& observer)
    {
        const auto device = backEnd->FindDevice("test:tone");
        std::vector<DeviceUnit> units{{device, ICaptureSettings::Create(Core::Property("settings"))}};
        const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
        auto session =
            registry.CreateCaptureSession(CaptureSessionInitializer(units, noEffects, nullptr, Proc::PixFmt::NONE), backEnd);
        session->Start(&observer);
        EXPECT_TRUE(observer.WaitFor(1));
        return session;
    }

    TempDir directory;
    HostSupport::Registry registry;
    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd = Backend::CreateBackendFactory();
    const boost::intrusive_ptr<IStreamProviderSplitter<IStreamAudio>> splitter = StreamSplitter<IStreamAudio>::Create();
    const boost::intrusive_ptr<TimeShift> timeShift = TimeShift::Create();
};

struct Mistake {
    const char* name;
    // Makes the mistake and gives what the host was told.
    std::function<std::string(Host&)> make;
    const char* told;
};

void PrintTo(const Mistake& mistake, std::ostream* out) { *out << mistake.name; }

// Start refuses what it can see: nothing is made.
std::string RefusedAtStart(Host& host, const boost::intrusive_ptr<IStreamAudio>& stream)
{
    boost::intrusive_ptr<IEncoder> encoder;
    EventRecorder events;
    const std::string path = host.directory.File("take");
    const std::string refused = host.Start(encoder, events, stream, path);
    EXPECT_TRUE(events.Reports().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    return refused;
}

// The recording runs and fails: once the encoder has let go of it, its file is gone.
std::string FailedRecording(const std::string& path, EventRecorder& events, boost::intrusive_ptr<IEncoder>& encoder)
{
    EXPECT_TRUE(events.WaitForEnd());
    EXPECT_EQ(events.Reports().back(), "error");
    encoder.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    return events.ErrorText();
}

const Mistake MISTAKES[] = {
    {"AStreamGivenNoTimeLine",
     [](Host& host) { return RefusedAtStart(host, host.splitter->CreateStream("audio", nullptr)); },
     "The audio capture stream has no time line: it drops every frame until SetTimeShift gives it one"},
    {"StreamsOfASessionStoppedBeforeTheEncoderStarts",
     [](Host& host) {
         Quolin::Test::SessionRecorder observer;
         auto session = host.StartedToneSession(observer);
         auto stream = observer.audioProvider->CreateStream("audio", nullptr);
         stream->SetTimeShift(host.timeShift);
         session->Stop();
         return RefusedAtStart(host, stream);
     },
     "The audio stream has ended already: nothing can be recorded"},
    {"ASessionStoppedBeforeTheFirstFrame",
     [](Host& host) {
         boost::intrusive_ptr<IEncoder> encoder;
         EventRecorder events;
         const std::string path = host.directory.File("take");
         EXPECT_EQ(host.Start(encoder, events, host.StreamOnTheLine(), path), "");
         host.splitter->Stop();  // what a back-end session does as it stops
         return FailedRecording(path, events, encoder);
     },
     "Nothing was recorded: the audio stream ended before its first frame"},
    {"ATimeLineTakenAwayBeforeTheFirstFrame",
     [](Host& host) {
         boost::intrusive_ptr<IEncoder> encoder;
         EventRecorder events;
         const std::string path = host.directory.File("take");
         auto stream = host.StreamOnTheLine();
         EXPECT_EQ(host.Start(encoder, events, stream, path), "");
         stream->SetTimeShift(nullptr);  // the stream gives up after its read time-out, 4 s
         return FailedRecording(path, events, encoder);
     },
     "Nothing was recorded: the audio capture stream has no time line (SetTimeShift)"},
    {"OneCaptureStreamForTwoEncoders",
     [](Host& host) {
         auto stream = host.StreamOnTheLine();
         boost::intrusive_ptr<IEncoder> first, second;
         EventRecorder firstEvents, secondEvents;
         EXPECT_EQ(host.Start(first, firstEvents, stream, host.directory.File("first")), "");
         EXPECT_TRUE(firstEvents.WaitFor("started"));
         EXPECT_EQ(host.Start(second, secondEvents, stream, host.directory.File("second")), "");
         // The reader that comes second, while the other waits for the line's first frame
         // (4 s), is refused. Its recording fails, which ends the stream it shares, and so
         // the other recording, which has recorded nothing, fails too.
         const std::string firstSaid = FailedRecording(host.directory.File("first"), firstEvents, first);
         const std::string secondSaid = FailedRecording(host.directory.File("second"), secondEvents, second);
         return firstSaid.find("two threads") != std::string::npos ? firstSaid : secondSaid;
     },
     "audio: GetData on two threads at once; each consumer reads a capture stream of its own"},
    {"StopOnTheSessionsStartThread",
     [](Host& host) {
         // A back end that reports started from inside its Start, on the session's start thread.
         boost::intrusive_ptr<::testing::NiceMock<Test::FakeFactory>> factory(new ::testing::NiceMock<Test::FakeFactory>);
         std::vector<DeviceUnit> units{{new Test::FakeDevice("fake:1", "fake"), nullptr}};
         const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
         auto session = host.registry.CreateCaptureSession(
             CaptureSessionInitializer(units, noEffects, nullptr, Proc::PixFmt::NONE), factory);
         factory->made.at(0)->onStart = [&] { factory->made[0]->ReportStarted(); };
         Quolin::Test::SessionRecorder observer;
         std::string thrown;
         observer.action = [&](const Quolin::Test::SessionRecorder::Report& report) {
             if (report.what != "started") return;
             try {
                 session->Stop();
             } catch (const std::system_error& error) {
                 EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
                 thrown = error.what();
             }
         };
         session->Start(&observer);
         EXPECT_TRUE(observer.WaitFor(1));
         session->Stop();  // from another thread, as it has to be
         return thrown;
     },
     "Stop was called on the capture session's start thread"},
};

class HostMistakes : public ::testing::TestWithParam<Mistake> {};

TEST_P(HostMistakes, FailLoudlyAndLeaveNoBrokenFile)
{
    Host host;
    EXPECT_THAT(GetParam().make(host), HasSubstr(GetParam().told));
}

INSTANTIATE_TEST_SUITE_P(EachMistake, HostMistakes, ::testing::ValuesIn(MISTAKES),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return info.param.name; });

// Not a mistake: a consumer that wanted one frame drops its stream inside its OnFirstFrame,
// on the producer's thread. The stream goes once the report is over, and the splitter goes
// on delivering to the others.
TEST(HostReleases, AStreamDroppedInsideItsOwnFirstFrameReportGoesAfterIt)
{
    Host host;
    struct FirstOnly final : ICaptureStreamObserver<Proc::IDataAudio> {
        void OnFrameSkipped(const boost::intrusive_ptr<const Proc::IDataAudio>&) override {}
        void OnFirstFrame(const boost::intrusive_ptr<const Proc::IDataAudio>& frame) override
        {
            EXPECT_TRUE(frame);
            held.reset();
        }
        boost::intrusive_ptr<ICaptureStream<IStreamAudio>> held;
    } firstOnly;
    auto other = host.StreamOnTheLine();
    const auto tone = Quolin::Test::ToneStream::Create({{48000, 2, Proc::SampleFmt::S16}, 1024, 8 * 1024});
    const long long base = Core::GetUpTime();
    auto push = [&](int count) {
        for (int pushed = 0; pushed < count; ++pushed) {
            auto frame = tone->GetData();
            frame->SetTime(base + frame->GetTime());
            host.splitter->PushFrame(frame);
        }
    };
    push(4);
    ASSERT_TRUE(other->GetData());  // the line starts: the frames pushed from now on are on it
    firstOnly.held = host.splitter->CreateStream("first only", &firstOnly);
    firstOnly.held->SetTimeShift(host.timeShift);
    push(4);
    EXPECT_FALSE(firstOnly.held);
    for (int read = 1; read < 8; ++read) ASSERT_TRUE(other->GetData()) << read;
}

}  // namespace
}  // namespace Quolin::Grabix

int main(int argc, char** argv)
{
    // The device listener that Registrator makes needs a Qt application; PulseAudio is not
    // asked for (the plug-in's endpoint listener is told there is none).
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
