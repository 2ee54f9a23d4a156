// The stream processor's threads: a stalled stream, Stop from outside and from inside a
// report, destruction while running, and a stress of stops at every stage. Handshakes
// through the sources' read hooks and the recorded reports; no sleeps.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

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

// A real muxer that writes each packet only once allowed to, as a file does that waits for a
// slow disk. With holdHeader its header waits too, until anything is allowed, as the set-up
// does while an encoder takes its time to open.
class PacedMuxer final : public Proc::IMuxer {
public:
    explicit PacedMuxer(boost::intrusive_ptr<Proc::IMuxer> inner, bool holdHeader = false)
        : inner(std::move(inner)), holdHeader(holdHeader)
    {
    }

    // count more packets may be written.
    void Allow(long long count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        allowed += count;
        changed.notify_all();
    }
    void AllowAll() { Allow(std::numeric_limits<int>::max()); }
    // Ready once a packet (or the held header) waits.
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
    void WriteHeader() override
    {
        if (holdHeader) {
            std::unique_lock<std::mutex> lock(mutex);
            held = true;
            holding.set_value();
            changed.wait(lock, [&] { return allowed > 0; });
        }
        inner->WriteHeader();
    }
    AVRational GetStreamTimeBase(int index) const override { return inner->GetStreamTimeBase(index); }
    void WritePacket(AVPacket* packet) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (written == allowed && !held) {
                held = true;
                holding.set_value();
            }
            changed.wait(lock, [&] { return written < allowed; });
            ++written;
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
    const bool holdHeader;
    std::mutex mutex;
    std::condition_variable changed;
    long long allowed = 0;  // guarded by mutex
    long long written = 0;  // guarded by mutex
    bool held = false;      // guarded by mutex
    std::promise<void> holding;
};

// While the file is set up (here its header waits), each source is read ahead: one that holds
// only a few frames, as a capture stream's queue does, does not overflow meanwhile. Stopped
// then, what was read ahead is recorded.
TEST(ProcessorThreads, SourcesAreReadWhileTheFileIsSetUp)
{
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped while set up" : "to the end");
        TempDir dir;
        const std::string path = dir.File("out.mkv");
        auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 48000});
        auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, 30});
        std::promise<void> tenRead;
        boost::intrusive_ptr<PacedMuxer> muxer(new PacedMuxer(MakeMuxer(Proc::FORMAT_MATROSKA, path), true));
        std::future<void> holding = muxer->Holding();
        pattern->SetOnRead([&tenRead, count = 0](const Proc::IData* frame) mutable {
            if (frame && ++count == 10) tenRead.set_value();
        });
        EventRecorder events;
        auto processor = Proc::CreateStreamProcessor(Encode(tone, pattern), muxer);
        processor->SetEvents(&events);
        processor->Start();

        ASSERT_EQ(holding.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const bool read = tenRead.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(read) << "the sources waited for the set-up: " << pattern->FramesRead() << " pictures read";
        std::thread stopping;
        if (stopped) {
            stopping = std::thread([&processor] { processor->Stop(); });
            // The stop terminates the sources before it waits for the end.
            while (!pattern->IsTerminated()) std::this_thread::yield();
        }
        muxer->AllowAll();
        if (stopping.joinable()) stopping.join();
        ASSERT_TRUE(events.WaitForEnd());
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), std::to_string(pattern->FramesRead()));
        if (!stopped) {
            EXPECT_EQ(pattern->FramesRead(), 30);
        }
        EXPECT_EQ(DecodeErrors(path), "");
    }
}

TEST(ProcessorThreads, EncodingGoesOnWhileTheFileIsBeingWritten)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, 30});
    std::promise<void> drained;
    boost::intrusive_ptr<PacedMuxer> muxer(new PacedMuxer(MakeMuxer(Proc::FORMAT_MATROSKA, path)));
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
    muxer->AllowAll();
    EXPECT_TRUE(read) << "the pictures waited for the file: " << pattern->FramesRead() << " read";
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), "30");
    EXPECT_EQ(DecodeErrors(path), "");
}

// A real encoded stream that calls a hook before it hands each packet to the processor.
class HookedStream final : public Proc::IEncodedStream {
public:
    HookedStream(boost::intrusive_ptr<Proc::IEncodedStream> inner, std::function<void()> beforePacket)
        : inner(std::move(inner)), beforePacket(std::move(beforePacket))
    {
    }

    AVMediaType GetMediaType() const override { return inner->GetMediaType(); }
    std::string GetEncoderName() const override { return inner->GetEncoderName(); }
    void Open(bool globalHeader) override { inner->Open(globalHeader); }
    const AVCodecContext* GetCodecContext() const override { return inner->GetCodecContext(); }
    bool EncodeNext(Proc::IPacketSink& sink) override
    {
        Hooked hooked(*this, sink);
        return inner->EncodeNext(hooked);
    }
    void Flush(Proc::IPacketSink& sink) override
    {
        Hooked hooked(*this, sink);
        inner->Flush(hooked);
    }
    void Terminate() override { inner->Terminate(); }
    long long GetFramesRead() const override { return inner->GetFramesRead(); }
    long long ReadAhead() override { return inner->ReadAhead(); }

private:
    class Hooked final : public Proc::IPacketSink {
    public:
        Hooked(HookedStream& stream, Proc::IPacketSink& sink) : stream(stream), sink(sink) {}
        void WritePacket(AVPacket* packet) override
        {
            stream.beforePacket();
            sink.WritePacket(packet);
        }

    private:
        HookedStream& stream;
        Proc::IPacketSink& sink;
    };

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<Proc::IEncodedStream> inner;
    const std::function<void()> beforePacket;
};

// A stream that finds no room for its packet waits until the writing thread makes room, and
// then goes on. With room for one packet, every packet but the first finds none: the packet
// before it is written only once it is on its way into the queue (a real file writes in
// the meantime), so that the stream waits for room when room is made.
TEST(ProcessorThreads, AStreamWaitingForRoomGoesOnAsPacketsAreWritten)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    constexpr int FRAMES = 30;
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, FRAMES});
    boost::intrusive_ptr<PacedMuxer> muxer(new PacedMuxer(MakeMuxer(Proc::FORMAT_MATROSKA, path)));
    pattern->SetOnRead([muxer](const Proc::IData* frame) {
        if (!frame) muxer->AllowAll();  // the rest, for the end
    });
    boost::intrusive_ptr<Proc::IEncodedStream> stream(
        new HookedStream(Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_MJPEG)),
                         [muxer, first = true]() mutable {
                             if (!std::exchange(first, false)) muxer->Allow(1);  // the packet before this one
                         }));
    EventRecorder events;
    auto processor = Proc::CreateStreamProcessor({stream}, muxer, 1);
    processor->SetEvents(&events);
    processor->Start();
    if (!events.WaitForEnd(std::chrono::seconds(60))) {
        // Its threads wait for ever: stopping it would too.
        processor.detach();
        FAIL() << "the stream waits for room that was made: " << pattern->FramesRead() << " of " << FRAMES << " pictures read";
    }
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(Probe(path).Stream("video").at("nb_read_frames"), std::to_string(FRAMES));
}

// The length the processor reports last is where the stream that ends last ends, also when
// the packet written last ends sooner: the last picture (1 s) is queued only once all the
// sound (2 s) has been.
TEST(ProcessorThreads, TheLastDurationReportedIsTheFurthestEndOfAnyStream)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    constexpr int FRAMES = 30;
    auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 2 * 48000});
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, FRAMES});
    EventRecorder events;
    PatternStream* pictures = pattern.get();
    pattern->SetOnRead([&events, pictures](const Proc::IData* frame) {
        if (frame && pictures->FramesRead() == FRAMES) {
            EXPECT_TRUE(events.WaitFor("ended 0"));
        }
    });
    auto processor = StartProcessor(Encode(tone, pattern), Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_NEAR(events.LastDuration(), 2000000, 1000);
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

// RequestStop returns while the files cannot be finished yet (each writing thread waits on its
// first packet, as on a disk that does not answer), from a thread of its own, for two
// processors together; once the writers go on, each file is finished and reported once, and
// a RequestStop or Stop after the end does nothing.
TEST(ProcessorThreads, RequestStopReturnsAtOnceAndTheFilesFinishAfterwards)
{
    TempDir dir;
    struct Running {
        boost::intrusive_ptr<PacedMuxer> muxer;
        boost::intrusive_ptr<PatternStream> pattern;
        EventRecorder events;
        boost::intrusive_ptr<Proc::IStreamProcessor> processor;
    } running[2];
    for (int index = 0; index < 2; ++index) {
        Running& each = running[index];
        each.muxer = new PacedMuxer(MakeMuxer(Proc::FORMAT_MATROSKA, dir.File(std::to_string(index) + ".mkv")));
        each.pattern = LongPattern();
        each.processor = Proc::CreateStreamProcessor(Encode(LongTone(), each.pattern), each.muxer);
        each.processor->SetEvents(&each.events);
        each.processor->Start();
    }
    for (Running& each : running) ASSERT_EQ(each.muxer->Holding().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A picture or two encoded behind the held packet: a file stopped before its first picture
    // would have a video track without any, which the decoder cannot make out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (Running& each : running) {
        while (each.pattern->FramesRead() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::thread([&] {
        for (Running& each : running) each.processor->RequestStop();
    }).join();
    for (Running& each : running) {
        ASSERT_TRUE(each.events.WaitFor("stopping"));
        EXPECT_NE(each.events.Reports().back(), "finished") << "finished while its writer waits";
    }
    for (Running& each : running) each.muxer->AllowAll();
    for (int index = 0; index < 2; ++index) {
        Running& each = running[index];
        ASSERT_TRUE(each.events.WaitForEnd());
        each.processor->RequestStop();
        each.processor->Stop();
        const auto reports = each.events.Reports();
        EXPECT_EQ(reports.back(), "finished") << each.events.ErrorText();
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "finished"), 1);
        EXPECT_EQ(DecodeErrors(dir.File(std::to_string(index) + ".mkv")), "");
    }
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
