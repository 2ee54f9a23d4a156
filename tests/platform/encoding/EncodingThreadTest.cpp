// The stream processor's threads: a stalled stream, Stop from outside and from inside a
// report, destruction while running, and a stress of stops at every stage. Handshakes
// through the sources' read hooks and the recorded reports; no sleeps.

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/encoding/EncodingHelpers.h"

namespace Quolin::Test {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;
using ::testing::Contains;
using ::testing::ElementsAre;

Proc::ICodecFactory& Codecs() { return *Proc::CoreManager::Instance().GetCodecFactory(); }

constexpr long long LONG_RUN = 1000000;  // frames: more than any test waits for

boost::intrusive_ptr<ToneStream> LongTone() { return ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, LONG_RUN * 1024}); }
boost::intrusive_ptr<PatternStream> LongPattern() { return PatternStream::Create({PixFmt::YUV420P, {32, 32}, {30, 1}, LONG_RUN, false, 4}); }

std::vector<boost::intrusive_ptr<Proc::IEncodedStream>> Encode(const boost::intrusive_ptr<ToneStream>& tone,
                                                                const boost::intrusive_ptr<PatternStream>& pattern)
{
    return {Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC)),
            Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_MJPEG))};
}

TEST(ProcessorThreads, AStalledStreamDoesNotHoldUpAnother)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 48000});
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, 30});
    std::promise<void> audioStalled, audioRelease, videoDrained;
    std::shared_future<void> stalled = audioStalled.get_future().share();
    std::shared_future<void> released = audioRelease.get_future().share();
    tone->SetOnRead([&audioStalled, released, first = true](const Proc::IData*) mutable {
        if (!std::exchange(first, false)) return;
        // The first audio frame waits.
        audioStalled.set_value();
        released.wait();
    });
    pattern->SetOnRead([&videoDrained, stalled, first = true](const Proc::IData* frame) mutable {
        // The pictures are read once the audio is stalled: on a busy machine its thread may
        // not have begun before they all were.
        if (std::exchange(first, false)) stalled.wait_for(std::chrono::seconds(60));
        if (!frame) videoDrained.set_value();
    });
    EventRecorder events;
    auto processor = StartProcessor(Encode(tone, pattern), Proc::FORMAT_MATROSKA, path, events);

    // Every picture is read while the audio waits.
    ASSERT_EQ(videoDrained.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(tone->FramesRead(), 1);
    audioRelease.set_value();
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), "30");
    EXPECT_EQ(DecodeErrors(path), "");
}

// A real muxer whose first packet waits in WritePacket until released, as a file does while
// it syncs to a slow disk.
class HeldMuxer final : public Proc::IMuxer {
public:
    HeldMuxer(boost::intrusive_ptr<Proc::IMuxer> inner, std::shared_future<void> released)
        : inner(std::move(inner)), released(std::move(released))
    {
    }
    std::future<void> Holding() { return holding.get_future(); }

    std::string GetFormatName() const override { return inner->GetFormatName(); }
    const Core::ioPath& GetPath() const override { return inner->GetPath(); }
    bool NeedsGlobalHeader() const override { return inner->NeedsGlobalHeader(); }
    int AddStream() override { return inner->AddStream(); }
    void SetStreamParameters(int index, const AVCodecContext* encoder) override { inner->SetStreamParameters(index, encoder); }
    void CopyStreamParameters(int index, const AVCodecParameters* parameters, AVRational timeBase,
                              AVRational frameRate) override
    {
        inner->CopyStreamParameters(index, parameters, timeBase, frameRate);
    }
    void WriteHeader() override { inner->WriteHeader(); }
    AVRational GetStreamTimeBase(int index) const override { return inner->GetStreamTimeBase(index); }
    void WritePacket(AVPacket* packet) override
    {
        if (std::exchange(first, false)) {
            holding.set_value();
            released.wait();
        }
        inner->WritePacket(packet);
    }
    void Finish() override { inner->Finish(); }
    void Abort() noexcept override { inner->Abort(); }
    long long GetBytesWritten() const noexcept override { return inner->GetBytesWritten(); }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<Proc::IMuxer> inner;
    const std::shared_future<void> released;
    std::promise<void> holding;
    bool first = true;  // the writing thread's
};

TEST(ProcessorThreads, EncodingGoesOnWhileTheFileIsBeingWritten)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, 30});
    std::promise<void> release, drained;
    boost::intrusive_ptr<HeldMuxer> muxer(new HeldMuxer(MakeMuxer(Proc::FORMAT_MATROSKA, path), release.get_future().share()));
    std::future<void> holding = muxer->Holding();
    pattern->SetOnRead([&](const Proc::IData* frame) {
        if (!frame) drained.set_value();
    });
    EventRecorder events;
    auto processor = Proc::CreateStreamProcessor({Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_MJPEG))}, muxer);
    processor->SetEvents(&events);
    processor->Start();

    ASSERT_EQ(holding.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Every picture is read and encoded while the first packet waits to be written.
    const bool read = drained.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(read) << "the pictures waited for the file: " << pattern->FramesRead() << " read";
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), "30");
    EXPECT_EQ(DecodeErrors(path), "");
}

// More than the packets that may wait for the writing thread at once (256 MiB): nearly whole
// 1080p pictures of QuickTime Animation, as from a screen where everything moves.
TEST(ProcessorThreads, MorePacketsThanMayWaitAtOnceAllReachTheFile)
{
    TempDir dir;
    const std::string path = dir.File("out.mov");
    constexpr long long FRAMES = 40;
    auto pattern = PatternStream::Create({PixFmt::BGRA, {1920, 1080}, {60, 1}, FRAMES, false, 4});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_QTRLE))},
                                    Proc::FORMAT_MOV, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_GT(std::filesystem::file_size(path), 256u << 20);
    EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), std::to_string(FRAMES));
}

TEST(ProcessorThreads, StopFinishesTheFileBeforeItReturns)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto tone = LongTone();
    auto pattern = LongPattern();
    EventRecorder events;
    auto processor = StartProcessor(Encode(tone, pattern), Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForProgress(2));
    processor->Stop();

    ASSERT_TRUE(events.Ended());
    EXPECT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_THAT(events.Sequence(), Contains("stopping"));
    EXPECT_TRUE(tone->IsTerminated());
    EXPECT_TRUE(pattern->IsTerminated());
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_EQ(events.LastBytes(), static_cast<long long>(std::filesystem::file_size(path)));
    processor->Stop();  // after the end: nothing
    EXPECT_EQ(events.Reports().back(), "finished");
}

// Stops the processor from inside its first progress report.
class StoppingRecorder : public EventRecorder {
public:
    void OnProgress(long long duration, long long bytes) override
    {
        EventRecorder::OnProgress(duration, bytes);
        if (processor) std::exchange(processor, nullptr)->Stop();
    }
    Proc::IStreamProcessor* processor = nullptr;
};

TEST(ProcessorThreads, StopFromInsideAReportFinishesAfterIt)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    StoppingRecorder events;
    auto processor = Proc::CreateStreamProcessor(Encode(LongTone(), LongPattern()), MakeMuxer(Proc::FORMAT_MATROSKA, path));
    events.processor = processor.get();
    processor->SetEvents(&events);
    processor->Start();
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(DecodeErrors(path), "");
    processor->Stop();
}

// Drops the last reference to the processor from inside its first progress report.
class DroppingRecorder : public EventRecorder {
public:
    void OnProgress(long long duration, long long bytes) override
    {
        EventRecorder::OnProgress(duration, bytes);
        processor = nullptr;
    }
    boost::intrusive_ptr<Proc::IStreamProcessor> processor;
};

TEST(ProcessorThreads, DroppedInsideAReportItFinishesTheFileQuietly)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto tone = LongTone();
    std::promise<void> released;
    tone->SetOnDestroyed([&] { released.set_value(); });
    DroppingRecorder events;
    auto processor = Proc::CreateStreamProcessor(Encode(tone, LongPattern()), MakeMuxer(Proc::FORMAT_MATROSKA, path));
    events.processor = processor;
    processor->SetEvents(&events);
    processor->Start();
    processor = nullptr;  // the report holds the last reference
    tone = nullptr;
    // The processing lets go of its sources once the file is finished.
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THAT(events.Reports(), ElementsAre("started", "progress"));
    EXPECT_EQ(DecodeErrors(path), "");
}

TEST(ProcessorThreads, DestroyedWhileRunningItFinishesTheFileQuietly)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    EventRecorder events;
    auto processor = StartProcessor(Encode(LongTone(), LongPattern()), Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForProgress(1));
    processor = nullptr;
    const auto reports = events.Reports();
    EXPECT_NE(reports.back(), "finished");
    EXPECT_NE(reports.back(), "error");
    EXPECT_EQ(DecodeErrors(path), "");
}

TEST(ProcessorThreads, StopsAtEveryStageEndInOneFinish)
{
    enum Stage { AT_ONCE, AFTER_START, AFTER_PROGRESS, STAGES };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.File("out.mkv");
        EventRecorder events;
        auto processor = StartProcessor(Encode(LongTone(), LongPattern()), Proc::FORMAT_MATROSKA, path, events);
        const Stage stage = static_cast<Stage>(round % STAGES);
        if (stage == AFTER_START) {
            ASSERT_TRUE(events.WaitFor("started"));
        } else if (stage == AFTER_PROGRESS) {
            ASSERT_TRUE(events.WaitForProgress(1));
        }
        processor->Stop();
        const auto reports = events.Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "finished");
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "finished"), 1);
        // FFmpeg 5.1 writes a Matroska file or stream without any packet that its own
        // demuxer reads with complaints: decode only what has both.
        const auto frames = events.StreamFrames();
        if (frames.at(0) > 0 && frames.at(1) > 0) {
            EXPECT_EQ(DecodeErrors(path), "");
        }
    }
}

}  // namespace
}  // namespace Quolin::Test
