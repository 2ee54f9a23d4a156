// PulseAudio sources on a private daemon: the watch, the audio monitor, and recording one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/timeval.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "backend/BackendSession.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceMonitors.h"
#include "backend/DeviceReader.h"
#include "backend/PulseCapture.h"
#include "backend/PulseSources.h"
#include "tests/backend/support/Handshake.h"
#include "tests/backend/support/MonitorRecorder.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/backend/support/Processes.h"
#include "tests/backend/support/RecordingSplitter.h"
#include "tests/backend/support/SessionRecorder.h"
#include "platform/capture/TimeShift.h"

namespace Quolin::Backend {
namespace {

// When each connection to a server was begun in this process.
class ConnectionAttempts {
public:
    void Add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        added.notify_all();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    // Waits until count attempts have been begun; false after 30 s.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return added.wait_for(lock, std::chrono::seconds(30), [&] { return times.size() >= count; });
    }
    std::vector<std::chrono::steady_clock::time_point> Times()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::chrono::steady_clock::time_point> times;  // guarded by mutex
};

ConnectionAttempts connectionAttempts;

}  // namespace
}  // namespace Quolin::Backend

// Counts each context made: in this test program, libpulse's users call this definition, which
// does what libpulse's own does.
extern "C" pa_context* pa_context_new(pa_mainloop_api* api, const char* name)
{
    Quolin::Backend::connectionAttempts.Add();
    return pa_context_new_with_proplist(api, name, nullptr);
}

namespace Quolin::Backend {
namespace {

bool HasSource(const std::vector<PulseSource>& sources, const std::string& name)
{
    for (const PulseSource& source : sources) {
        if (source.name == name) return true;
    }
    return false;
}

using PulseTest = Quolin::Test::PulseFixture;

class ChangeCounter {
public:
    void Changed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++changes;
        grown.notify_all();
    }
    // Waits until condition holds, re-testing it after every change.
    bool WaitUntil(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, std::chrono::seconds(20), condition);
    }

private:
    std::mutex mutex;
    std::condition_variable grown;
    int changes = 0;  // guarded by mutex
};

TEST_F(PulseTest, WatchFollowsSourcesThatComeAndGo)
{
    ChangeCounter counter;
    PulseSourceWatch watch([&] { counter.Changed(); });
    ASSERT_TRUE(watch.WaitListed(std::chrono::seconds(10)));
    EXPECT_FALSE(HasSource(watch.Sources(), "first.monitor"));

    const std::string module = LoadNullSink("first");
    ASSERT_TRUE(counter.WaitUntil([&] { return HasSource(watch.Sources(), "first.monitor"); }));
    EXPECT_TRUE(HasSource(ListPulseSources(), "first.monitor"));

    pulse.Pactl({"unload-module", module});
    ASSERT_TRUE(counter.WaitUntil([&] { return !HasSource(watch.Sources(), "first.monitor"); }));
}

// Without a server the watch looks for one again once a second, however its attempts fail: a
// failure plans one attempt more, not one for each way it was told of.
TEST(PulseSourceWatchAlone, WithoutAServerTriesAgainOnceASecond)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    const size_t before = connectionAttempts.Count();
    {
        PulseSourceWatch watch([] {});
        EXPECT_TRUE(watch.WaitListed(std::chrono::seconds(10)));
        EXPECT_TRUE(connectionAttempts.WaitFor(before + 4));
    }
    unsetenv("PULSE_SERVER");
    const auto times = connectionAttempts.Times();
    ASSERT_GE(times.size(), before + 4);
    // The attempts are planned a second apart; a busy machine can only make them later.
    for (size_t attempt = before + 1; attempt < before + 4; ++attempt) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[attempt] - times[attempt - 1]);
        EXPECT_GE(gap.count(), 500) << "attempt " << attempt - before + 1 << " came " << gap.count()
                                    << " ms after the one before";
    }
}

TEST_F(PulseTest, AudioMonitorReportsSourcesAddedAndRemoved)
{
    auto monitor = CreateAudioDeviceMonitor("default");
    const auto before = monitor->GetDevices(0);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0]->GetId(), "test:tone");
    Quolin::Test::MonitorRecorder observer;
    monitor->Subscribe(&observer);

    const std::string module = LoadNullSink("second");
    EXPECT_TRUE(observer.WaitFor("+pulse:second.monitor"));
    bool listed = false;
    for (const auto& device : monitor->GetDevices(0)) {
        if (device->GetId() == "pulse:second.monitor") {
            listed = true;
            EXPECT_EQ(device->GetImplName(), "pulse");
            EXPECT_EQ(device->GetKind(), Grabix::DeviceKind::Audio);
        }
    }
    EXPECT_TRUE(listed);

    pulse.Pactl({"unload-module", module});
    EXPECT_TRUE(observer.WaitFor("-pulse:second.monitor"));
    monitor->Unsubscribe(&observer);
}

// Live sound is stamped on the up-time at which the server says it was captured: not after
// it came, and not longer before than the server buffers. What the server says jitters while
// a fresh source starts (here: the daemon's first stream on a null sink, which renders
// nothing for its first two seconds): then the stamps follow the count, each piece on from the
// one before; after that the server's times, less the offset they settled on, which stay
// within a few milliseconds of the count (a capture stream counts such sound on by its
// samples, however its stamps jitter).
TEST_F(PulseTest, SourceIsRecordedContinuouslyAt48kHzStereo)
{
    LoadNullSink("third");
    auto device = Catalog::Find("pulse:third.monitor");
    ASSERT_TRUE(device);
    DeviceReader reader(boost::static_pointer_cast<Device>(device), Core::Property());
    reader.Open();
    ASSERT_TRUE(reader.AudioFormat());
    EXPECT_EQ(reader.AudioFormat()->GetSampleInfo(), (Proc::SampleInfo{48000, 2, Proc::SampleFmt::S16}));

    // Past the two seconds in which the device's times are let settle.
    const auto entries = Quolin::Test::Record<Proc::IStreamAudio>(reader, 110)->Pushed();
    ASSERT_GE(entries.size(), 110u);
    const long long first = entries[0].frame->GetTime();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            const long long follows = entries[i - 1].frame->GetTime() + entries[i - 1].frame->GetDuration();
            if (follows - first < 2'000'000) {
                ASSERT_EQ(entries[i].frame->GetTime(), follows) << "a gap before piece " << i;
            } else {
                ASSERT_NEAR(entries[i].frame->GetTime(), follows, 10'000) << "a jump before piece " << i;
            }
        }
        EXPECT_LE(entries[i].frame->GetTime(), entries[i].arrival);
        EXPECT_GT(entries[i].frame->GetTime(), entries[i].arrival - 3000000);
    }
}

// When PulseCapture says the first sound not read yet was recorded, by the server's word on
// the stream's timing, the samples counted since the word before, and when they came.
struct StampCase {
    const char* name;
    long long told;          // what the word says, from now (us); NO_WORD: none yet
    long long continuation;  // where the count puts it, from now; NO_VALUE: no count yet
    long long expected;      // from now
};

constexpr long long NO_WORD = Grabix::Constant::NO_VALUE + 1;

TEST(PulseCaptureStamps, FollowTheWordButNeverPastTheCountAndTheArrival)
{
    constexpr long long now = 100'000'000;
    constexpr long long wallNow = 1'800'000'000'000'000;
    constexpr long long waiting = 960;  // 20 ms, the last sample of which has just come
    constexpr long long NONE = Grabix::Constant::NO_VALUE;
    const StampCase cases[] = {
        {"the first word", -10'000, NONE, -10'000},
        {"a word after lost samples, later than the count", -30'000, -2'000'000, -30'000},
        {"a word that puts the sound earlier than the count", -40'000, -10'000, -40'000},
        // A monitor's word is ahead of the arrival by what its sink has rendered and not played.
        {"a monitor's word, a little ahead of the count and the arrival", -10'000, -12'000, -12'000},
        // Caught up after a 6 s stall: the word counts the latency after the catch-up, but
        // the stream's write index from before it.
        {"a word whose index lags its latency", 5'900'000, -6'000'000, -20'000},
        {"no word yet", NO_WORD, -12'000, -20'000},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A word taken 50 ms ago with 10 ms of latency, the sample at its write index 1 s in.
        pa_timing_info word{};
        pa_timeval_store(&word.timestamp, static_cast<pa_usec_t>(wallNow - 50'000));
        word.source_usec = 10'000;
        word.write_index = 48'000 * 4;
        // told = snapshot - latency + (read - write) / rate, in whole samples of 4 bytes.
        if (c.told == NO_WORD) {
            word.write_index = 0;
        } else {
            word.read_index = word.write_index + (c.told + 60'000) * 48 / 1000 * 4;
        }
        const long long continuation = c.continuation == NONE ? NONE : now + c.continuation;
        EXPECT_EQ(PulseCapture::FirstUnreadTime(&word, now, wallNow, waiting, continuation) - now, c.expected);
    }
    EXPECT_EQ(PulseCapture::FirstUnreadTime(nullptr, now, wallNow, waiting, NONE) - now, -20'000);
}

// A source that opens and never delivers (its sink suspended by the user: the server lets
// nothing through) fails its session's start with the device named, rather than keep it
// starting for ever.
TEST_F(PulseTest, ASourceThatNeverDeliversFailsTheStart)
{
    LoadNullSink("mute");
    pulse.Pactl({"suspend-sink", "mute", "1"});
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("pulse:mute.monitor"));
    ASSERT_TRUE(device);
    auto session = BackendSession::Create({{device, nullptr}}, ImplName::PULSE);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    EXPECT_EQ(observer.Reports()[0].what, "error");
    EXPECT_EQ(observer.Reports()[0].error, Grabix::ICaptureSessionObserver::ERROR_DEVICE_FAILED);
    EXPECT_EQ(session->GetErrorText(), "pulse:mute.monitor: delivered no sound within 5 s");
    session->Stop();
    EXPECT_EQ(observer.Reports().size(), 2u);
}

bool Silent(const Proc::IDataAudio& frame)
{
    const AVFrame* samples = frame.GetAVFrame();
    const auto* data = reinterpret_cast<const int16_t*>(samples->data[0]);
    return std::all_of(data, data + samples->nb_samples * samples->ch_layout.nb_channels,
                       [](int16_t sample) { return sample == 0; });
}

// PulseAudio moves a stream whose source goes away to the default source; a recording must
// not go on from another microphone. Here the default source is a sine.
TEST_F(PulseTest, SourceThatGoesAwayIsLostNotReplaced)
{
    pulse.Pactl({"load-module", "module-sine-source", "source_name=sine", "frequency=440"});
    pulse.Pactl({"set-default-source", "sine"});
    const std::string module = LoadNullSink("fourth");
    auto device = Catalog::Find("pulse:fourth.monitor");
    ASSERT_TRUE(device);
    DeviceReader reader(boost::static_pointer_cast<Device>(device), Core::Property());
    reader.Open();
    auto splitter = Quolin::Test::RecordingSplitter<Proc::IStreamAudio>::Create();
    std::optional<Grabix::ICaptureSessionObserver::ErrorType> failure;
    std::string failureText;
    Quolin::Test::Latch ended;
    std::thread thread([&] {
        try {
            reader.Run(splitter.get(), nullptr);
        } catch (const DeviceError& error) {
            failure = error.type;
            failureText = error.what();
        }
        ended.Open();
    });
    ASSERT_TRUE(splitter->WaitForPushed(1));
    pulse.Pactl({"unload-module", module});
    const bool failed = ended.Wait();
    reader.RequestStop();
    thread.join();
    ASSERT_TRUE(failed && failure) << "the recording went on";
    EXPECT_EQ(*failure, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(failureText.rfind("pulse:fourth.monitor: the device went away: its source is gone", 0), 0u) << failureText;
    for (const auto& entry : splitter->Pushed()) EXPECT_TRUE(Silent(*entry.frame)) << "sound of another source";
}

// A session whose source goes away says so, and the source's streams end rather than wait.
TEST_F(PulseTest, SessionReportsALostSourceAndEndsItsStreams)
{
    const std::string module = LoadNullSink("fifth");
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("pulse:fifth.monitor"));
    ASSERT_TRUE(device);
    auto session = BackendSession::Create({{device, nullptr}}, ImplName::PULSE);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    ASSERT_EQ(observer.Reports()[0].what, "started");
    EXPECT_FALSE(observer.videoProvider);
    auto stream = observer.audioProvider->CreateStream("audio", nullptr);
    stream->SetTimeShift(Grabix::TimeShift::Create());

    pulse.Pactl({"unload-module", module});
    ASSERT_TRUE(observer.WaitFor(2));
    EXPECT_EQ(observer.Reports()[1].what, "error");
    EXPECT_EQ(observer.Reports()[1].error, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(session->GetErrorText().rfind("pulse:fifth.monitor: the device went away", 0), 0u) << session->GetErrorText();
    EXPECT_TRUE(stream->IsTerminated());
    EXPECT_FALSE(stream->GetData());
    session->Stop();
}

// A sound server that goes away takes its sources along: reported once, with the device and
// the reason; the stream ends and the session stops without waiting for the server.
TEST_F(PulseTest, ServerThatGoesAwayIsReportedOnce)
{
    LoadNullSink("seventh");
    auto device = boost::static_pointer_cast<Device>(Catalog::Find("pulse:seventh.monitor"));
    ASSERT_TRUE(device);
    auto session = BackendSession::Create({{device, nullptr}}, ImplName::PULSE);
    Quolin::Test::SessionRecorder observer;
    session->Start(&observer);
    ASSERT_TRUE(observer.WaitFor(1));
    auto stream = observer.audioProvider->CreateStream("audio", nullptr);
    stream->SetTimeShift(Grabix::TimeShift::Create());

    pulse.Kill();
    ASSERT_TRUE(observer.WaitFor(2));
    EXPECT_EQ(observer.Reports()[1].error, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(session->GetErrorText().rfind("pulse:seventh.monitor: the device went away: the sound server went away", 0),
              0u)
        << session->GetErrorText();
    EXPECT_TRUE(Quolin::Test::EndsAfterReading(*stream));
    session->Stop();
    EXPECT_EQ(observer.Kinds(), (std::vector<std::string>{"started", "error", "stopped"}));
}

// The report of a lost source comes from the thread that read it; a host that stops or
// drops the session there ends it once that report is over.
TEST_F(PulseTest, SessionStoppedOrReleasedInsideTheReportOfALostSource)
{
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        const std::string module = LoadNullSink("sixth");
        auto device = boost::static_pointer_cast<Device>(Catalog::Find("pulse:sixth.monitor"));
        ASSERT_TRUE(device);
        auto session = BackendSession::Create({{device, nullptr}}, ImplName::PULSE);
        Quolin::Test::SessionRecorder observer;
        Quolin::Test::Latch readerEnded;
        std::thread::id reader;
        observer.action = [&](const Quolin::Test::SessionRecorder::Report& report) {
            if (report.what != "error") return;
            reader = std::this_thread::get_id();
            if (release) {
                session.reset();
            } else {
                session->Stop();
            }
            Quolin::Test::OpenWhenThisThreadEnds(readerEnded);
        };
        BackendSession* const raw = session.get();
        raw->Start(&observer);
        ASSERT_TRUE(observer.WaitFor(1));
        ASSERT_EQ(observer.Reports()[0].what, "started");

        pulse.Pactl({"unload-module", module});
        ASSERT_TRUE(readerEnded.Wait());
        const auto reports = observer.Reports();
        ASSERT_EQ(reports.size(), release ? 2u : 3u);
        EXPECT_EQ(reports[1].what, "error");
        EXPECT_NE(reports[1].thread, reports[0].thread) << "a reader's report, not the start thread's";
        if (release) {
            EXPECT_EQ(device->GetRefCount(), 1) << "the session has gone";
        } else {
            EXPECT_EQ(reports[2].what, "stopped");
            EXPECT_EQ(reports[2].thread, reader);
            session.reset();
        }
    }
}

}  // namespace
}  // namespace Quolin::Backend
