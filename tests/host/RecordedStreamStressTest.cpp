// RecordedStream's promise about threads, under ThreadSanitizer: frames come on a
// producer's thread through a real splitter, the encoder's reading thread passes them on,
// and the host's thread reads the counters and the level meter all the while.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "host/LevelMeter.h"
#include "host/RecordedStream.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/DataAudioFF.h"

namespace Quolin::Host {
namespace {

using Proc::IStreamAudio;

constexpr Proc::SampleInfo TONE{48000, 2, Proc::SampleFmt::S16};
constexpr long long FRAMES = 2000;
constexpr long long FRAME_DURATION = 20000;  // 960 samples

// Every frame the producer pushed before the one that ends the recording is either passed
// on or reported skipped (the queue is bounded and the reader may fall behind; the capture
// stream fills the hole a skipped frame leaves with silence); none is lost, and the meter
// heard the sound.
TEST(RecordedStreamStress, CountersAndMeterAreReadWhileFramesPass)
{
    LevelMeter meter;
    auto splitter = Grabix::StreamSplitter<IStreamAudio>::Create();
    splitter->SetFormatCodec(Proc::IFormatCodecAudio::Create(TONE));
    // The last frame starts at the length: it ends the recording and is not passed on.
    auto recorded = RecordedStream<IStreamAudio>::Create((FRAMES - 1) * FRAME_DURATION, &meter);
    auto stream = splitter->CreateStream("audio", recorded->SkipCounter());
    stream->SetTimeShift(Grabix::TimeShift::Create());
    recorded->SetSource(stream);

    std::atomic<bool> readerDone{false};
    std::thread producer([&] {
        for (long long i = 0; i < FRAMES; ++i) {
            auto frame = Proc::DataAudioFF::CreateBySampleCount(TONE, 960);
            frame->Clear();
            auto* samples = reinterpret_cast<int16_t*>(frame->GetAVFrame()->extended_data[0]);
            samples[0] = 8192;
            frame->SetTime(1000000 + i * FRAME_DURATION);
            const_cast<AVFrame*>(frame->GetAVFrame())->pts = i;
            splitter->PushFrame(frame);
        }
    });
    std::thread reader([&] {
        while (recorded->GetData()) {
        }
        readerDone = true;
    });
    // The host's view only grows, and the meter never reports more than the sound had.
    long long frames = 0, recordedUntil = 0;
    bool ordered = true;
    float peak = 0;
    while (!readerDone) {
        const long long nowFrames = recorded->Frames(), nowRecorded = recorded->Recorded();
        ordered = ordered && nowFrames >= frames && nowRecorded >= recordedUntil;
        frames = nowFrames;
        recordedUntil = nowRecorded;
        peak = std::max(peak, meter.PeakOfLastSecond());
    }
    producer.join();
    reader.join();
    splitter->Stop();

    EXPECT_EQ(recorded->Frames() - recorded->Fillers() + recorded->Skipped(), FRAMES - 1);
    EXPECT_FLOAT_EQ(meter.Peak(), 0.25f);
    EXPECT_FLOAT_EQ(meter.PeakOfLastSecond(), 0.25f);
    EXPECT_TRUE(ordered);
    EXPECT_LE(peak, 0.25f);
}

}  // namespace
}  // namespace Quolin::Host
