// The encoder between a host's threads: producers pushing into splitters, the encoder's
// threads reading the capture streams, and the host stopping it while frames still come.

#include <algorithm>
#include <atomic>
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

}  // namespace
}  // namespace Quolin::Grabix
