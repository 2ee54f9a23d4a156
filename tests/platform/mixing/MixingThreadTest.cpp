// The mixing stream over real capture streams, each fed by a producer thread through its own
// splitter, all on one time line: read to the end, and terminated from another thread while
// its reading threads and the producers run. Run under ThreadSanitizer (label threaded).

#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/MixingStream.h"
#include "tests/CaptureUtil/Encoder/support/CaptureFeed.h"
#include "tests/platform/encoding/support/TestStreams.h"
#include "tests/support/SoundAnalysis.h"

namespace Quolin::Proc {
namespace {

using Quolin::Test::CaptureFeed;

// Mixes three tones that differ in rate, channel count or sample format, and judges the result by
// its timestamps, its length and the strength of each tone. Sources wraps each tone in a feed,
// joins the feeds in one mix and then starts them; a test pulls frames with GetData until it gets
// null. One test lets the tones run out, the other stops the mix from a second thread.
constexpr int RATE = 48000;

boost::intrusive_ptr<IStreamAudio> Tone(double frequency, SampleInfo info, double seconds)
{
    // The length counts samples at the tone's own rate: 1.0 s gives 48000 at RATE but 44100 for
    // the third tone, so all last equally long.
    Quolin::Test::ToneOptions options{info, 480, std::llround(seconds * info.sampleRate)};
    options.frequency = frequency;
    return Quolin::Test::ToneStream::Create(options);
}

struct Sources {
    Sources(double seconds)
    {
        const auto timeShift = Grabix::TimeShift::Create();
        const long long base = Core::GetUpTime();
        feeds.emplace_back(std::make_unique<CaptureFeed<IStreamAudio>>(Tone(440, {RATE, 2, SampleFmt::S16}, seconds),
                                                                       timeShift, base));
        feeds.emplace_back(std::make_unique<CaptureFeed<IStreamAudio>>(Tone(660, {RATE, 1, SampleFmt::S16}, seconds),
                                                                       timeShift, base));
        feeds.emplace_back(std::make_unique<CaptureFeed<IStreamAudio>>(Tone(880, {44100, 2, SampleFmt::FLT}, seconds),
                                                                       timeShift, base));
        std::vector<MixingStream::Source> sources;
        // Each at -6 dB: together they stay below the limiter.
        for (size_t i = 0; i < feeds.size(); ++i) {
            // -6.0206 dB is a factor of 0.5, hence the division by 2 in the expected amplitudes.
            sources.push_back({feeds[i]->Stream(), "feed " + std::to_string(i), -6.0206});
        }
        mix = MixingStream::Create(std::move(sources));
        for (const auto& feed : feeds) feed->Start();
    }
    ~Sources()
    {
        // Terminating the mix also terminates the feeds' streams, so the producers are joined only
        // after that. The mix may already have ended or been terminated by the test.
        if (mix) mix->Terminate();
        for (const auto& feed : feeds) feed->Join();
    }

    std::vector<std::unique_ptr<CaptureFeed<IStreamAudio>>> feeds;
    boost::intrusive_ptr<MixingStream> mix;
};

TEST(MixingStreamThreads, CaptureStreamsOnOneLineMixToTheEnd)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Sources sources(1.0);
        std::vector<float> left;
        long long next = -1;
        while (const auto frame = sources.mix->GetData()) {
            if (next >= 0) {
                EXPECT_EQ(frame->GetTime(), next);
            }
            // The next frame must start exactly here, so a gap or an overlap fails; the initial -1
            // leaves the first frame's time unchecked.
            next = frame->GetTime() + frame->GetDuration();
            const float* data = reinterpret_cast<const float*>(frame->GetAVFrame()->extended_data[0]);
            left.insert(left.end(), data, data + frame->GetSampleCount());
        }
        for (const auto& feed : sources.feeds) EXPECT_EQ(feed->Skipped(), 0);
        EXPECT_NEAR(static_cast<double>(left.size()), RATE, 2);
        // Samples 4800 to 43200, 0.8 s away from both ends: 352, 528 and 704 whole cycles of the
        // three tones.
        const std::vector<float> middle(left.begin() + RATE / 10, left.begin() + RATE * 9 / 10);
        for (double frequency : {440.0, 660.0, 880.0}) {
            EXPECT_NEAR(Quolin::Test::ToneAmplitude(middle, RATE, frequency), (frequency == 880 ? 0.4 : 12000.0 / 32768) / 2,
                        0.005)
                << frequency;
        }
    }
}

TEST(MixingStreamThreads, TerminateFromAnotherThreadEndsTheMixAndItsSources)
{
    std::mt19937 random(22);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::optional<Sources> sources(std::in_place, 30.0);
        // The wait is drawn on this thread, before the stopper starts, so the generator is never
        // shared.
        std::thread stopper([&, wait = std::uniform_int_distribution<int>(0, 40)(random)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            sources->mix->Terminate();
        });
        while (sources->mix->GetData()) {
        }
        // The stopper uses sources, so it must be finished before the reset below.
        stopper.join();
        EXPECT_TRUE(sources->mix->IsTerminated());
        for (const auto& feed : sources->feeds) EXPECT_TRUE(feed->Stream()->IsTerminated());
        sources.reset();  // the mix goes with its reading threads, the feeds with their producers
    }
}

}  // namespace
}  // namespace Quolin::Proc
