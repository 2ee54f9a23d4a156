// The encoder between a host's threads: producers pushing into splitters, the encoder's
// threads reading the capture streams, and the host stopping, pausing and resuming it while
// frames still come.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "CaptureUtil/Encoder/Encoder.h"
#include "platform/foundation/UpTime.h"
#include "tests/CaptureUtil/Encoder/support/CaptureFeed.h"
#include "tests/platform/encoding/EncodingHelpers.h"

namespace Quolin::Grabix {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;

TEST(EncoderThreads, AHostStopsARecordingWhileFramesStillCome)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Quolin::Test::TempDir dir;
        const std::string path = dir.File("recording");
        const auto timeShift = TimeShift::Create();
        const long long base = Core::GetUpTime();
        Quolin::Test::CaptureFeed<Proc::IStreamAudio> audio(
            Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 480, 1000LL * 48000}), timeShift, base);
        Quolin::Test::CaptureFeed<Proc::IStreamVideo> video(
            Quolin::Test::PatternStream::Create({PixFmt::NV12, {64, 48}, {30, 1}, 1000LL * 30, false, 4}), timeShift, base);
        Quolin::Test::EventRecorder events;
        auto encoder = Encoder::Create(&events);
        std::string extension;
        encoder->Start(extension, audio.Stream(), video.Stream(), path);
        audio.Start();
        video.Start();
        // Both are recorded: the feeds push ahead of the reads only a few frames, and a reader
        // that began before the line started notices the start at its next look, up to 100 ms
        // on, by when the sound alone could have made the progress.
        audio.WaitForRead(1);
        video.WaitForRead(1);
        ASSERT_TRUE(events.WaitForProgress(1 + round));
        encoder->Stop();
        ASSERT_TRUE(events.Ended());
        EXPECT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        audio.Join();
        video.Join();
        EXPECT_TRUE(audio.Stream()->IsTerminated());
        EXPECT_TRUE(video.Stream()->IsTerminated());
        EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
    }
}

// A host that hears of the end of a recording through a channel of its own: a relaxed flag,
// which orders nothing, so that only the encoder can order the end report's work before the
// next Start (ThreadSanitizer sees a race otherwise).
class EndFlagSink : public Quolin::Test::EventRecorder {
public:
    void OnFinished() override
    {
        EventRecorder::OnFinished();
        finished.fetch_add(1, std::memory_order_relaxed);
    }
    void WaitForFinished(int count) const
    {
        while (finished.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    }

private:
    std::atomic<int> finished{0};
};

TEST(EncoderThreads, ANewStartWaitsUntilTheLastRecordingHasReportedItsEnd)
{
    Quolin::Test::TempDir dir;
    EndFlagSink events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    encoder->Start(extension, Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 4800}), nullptr,
                   dir.File("first"));
    events.WaitForFinished(1);
    encoder->Start(extension, Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 4800}), nullptr,
                   dir.File("second"));
    events.WaitForFinished(2);
    const auto reports = events.Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "finished"), 2);
    EXPECT_EQ(Quolin::Test::DecodeErrors(dir.File("first")), "");
    EXPECT_EQ(Quolin::Test::DecodeErrors(dir.File("second")), "");
}

// A recording of a camera and a microphone, as the host makes it: producers in real time,
// through capture streams on one time line, into the encoder.
struct LiveRecording {
    static constexpr long long MINUTE = 60;

    LiveRecording()
    {
        encoder->SetTimeShift(line);
        encoder->Start(extension, audio.Stream(), video.Stream(), path);
        audio.Start();
        video.Start();
    }
    long long Read() const { return audio.Read() + video.Read(); }
    // Waits until another half second of media has been written.
    bool WaitForMoreMedia()
    {
        const long long from = events.LastDuration();
        for (int reports = 1; reports < 1000; ++reports) {
            if (!events.WaitForProgress(reports)) return false;
            if (events.LastDuration() >= from + Proc::IStreamProcessor::PROGRESS_INTERVAL) return true;
        }
        return false;
    }

    Quolin::Test::TempDir dir;
    const std::string path = dir.File("recording");
    const boost::intrusive_ptr<TimeShift> line = TimeShift::Create();
    const long long base = Core::GetUpTime();
    Quolin::Test::CaptureFeed<Proc::IStreamAudio> audio{
        Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, MINUTE * 48000}), line, base,
        Quolin::Test::Pace::RealTime};
    Quolin::Test::CaptureFeed<Proc::IStreamVideo> video{
        Quolin::Test::PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, MINUTE * 30}), line, base,
        Quolin::Test::Pace::RealTime};
    Quolin::Test::EventRecorder events;
    const boost::intrusive_ptr<IEncoder> encoder = Encoder::Create(&events);
    std::string extension;
};

// Paused for longer than both read time-outs (4 s for sound, 5 s for pictures): meanwhile the
// streams are not read beyond what came before the pause, no filler is made and nothing is
// reported skipped; a second Pause and Resume, and a Resume before any pause, change nothing;
// the file leaves the pause out and goes on without a gap.
TEST(EncoderPause, LongerThanTheReadTimeOutsLeavesNoGapAndNoFiller)
{
    LiveRecording recording;
    IEncoder& encoder = *recording.encoder;
    encoder.Resume();
    EXPECT_FALSE(encoder.IsPaused());
    ASSERT_TRUE(recording.WaitForMoreMedia());
    ASSERT_TRUE(recording.WaitForMoreMedia());
    encoder.Pause();
    const long long readAtPause = recording.Read();
    const long long skippedAtPause = recording.audio.Skipped() + recording.video.Skipped();
    encoder.Pause();
    EXPECT_TRUE(encoder.IsPaused());
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    // A fifth of a second of sound and pictures at most came before the pause began.
    EXPECT_LE(recording.Read() - readAtPause, 10 + 6) << "read while paused";
    EXPECT_EQ(recording.audio.Skipped() + recording.video.Skipped(), skippedAtPause);
    encoder.Resume();
    encoder.Resume();
    EXPECT_FALSE(encoder.IsPaused());
    ASSERT_TRUE(recording.WaitForMoreMedia());
    ASSERT_TRUE(recording.WaitForMoreMedia());
    const long long paused = recording.line->PausedTime();
    encoder.Stop();
    ASSERT_TRUE(recording.events.Ended());
    EXPECT_EQ(recording.events.Reports().back(), "finished") << recording.events.ErrorText();
    recording.audio.Join();
    recording.video.Join();
    EXPECT_GE(paused, 6'000'000);

    const auto probe = Quolin::Test::Probe(recording.path);
    const double length = std::stod(probe.format.at("duration"));
    EXPECT_LT(length, 4.0) << "the pause is left out";
    const double soundEnd = static_cast<double>(Quolin::Test::DecodedAudioSamples(recording.path)) / 48000;
    for (const auto& silence : Quolin::Test::Silences(recording.path, -40, 0.003)) {
        // Past the AAC encoder's priming, before its padding at the end.
        if (silence.start > 0.03 && silence.end < soundEnd - 0.001) {
            ADD_FAILURE() << "silent from " << silence.start << " s to " << silence.end << " s";
        }
    }
    const std::vector<double> times = Quolin::Test::DecodedVideoTimes(recording.path);
    ASSERT_GE(times.size(), 30u);
    // Matroska counts milliseconds.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.0015) << "at " << times[i];
    EXPECT_NEAR(times.back() + 1.0 / 30, length, 2.0 / 30) << "the pictures end with the sound";
    EXPECT_EQ(Quolin::Test::DecodeErrors(recording.path), "");
}

// Stopped while paused: the readers waiting for frames of the pause let go, and the file ends
// where the pause began. Pausing needs the streams' time line.
TEST(EncoderPause, StoppedWhilePausedEndsTheFileAtThePause)
{
    LiveRecording recording;
    IEncoder& encoder = *recording.encoder;
    ASSERT_TRUE(recording.WaitForMoreMedia());
    encoder.Pause();
    const long long pausedAt = recording.line->Map(Core::GetUpTime());
    while (recording.line->Map(Core::GetUpTime()) != Constant::NO_VALUE) std::this_thread::yield();
    // Long enough for the readers to take what came before the pause and wait for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    encoder.Stop();
    ASSERT_TRUE(recording.events.Ended());
    EXPECT_EQ(recording.events.Reports().back(), "finished") << recording.events.ErrorText();
    EXPECT_TRUE(encoder.IsPaused()) << "the line stays as the host left it";
    const double length = std::stod(Quolin::Test::Probe(recording.path).format.at("duration"));
    // The pause began with the next picture; the AAC encoder's last frame may reach beyond.
    EXPECT_NEAR(length, static_cast<double>(pausedAt) / 1e6, 0.1);
    EXPECT_EQ(Quolin::Test::DecodeErrors(recording.path), "");

    encoder.SetTimeShift(nullptr);
    EXPECT_THROW(encoder.Pause(), std::logic_error);
    EXPECT_FALSE(encoder.IsPaused());
}

}  // namespace
}  // namespace Quolin::Grabix
