// The mixing stream over generated sources: where each source's samples land, the levels, the
// limiter, and what sources that end or fall silent leave.

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/ForwardingStream.h"
#include "platform/media/MixingStream.h"
#include "tests/platform/encoding/support/TestStreams.h"
#include "tests/support/SoundAnalysis.h"

namespace Quolin::Proc {
namespace {

using Quolin::Test::ToneOptions;
using Quolin::Test::ToneStream;

constexpr int RATE = 48000;
constexpr double S16_TONE = 12000.0 / 32768;  // the test tone's amplitude in S16
constexpr double FLOAT_TONE = 0.4;            // and in float

boost::intrusive_ptr<ToneStream> Tone(double frequency, double seconds, SampleInfo info = {RATE, 2, SampleFmt::S16},
                                      long long startTime = 0, int frameSamples = 1024)
{
    ToneOptions options{info, frameSamples, std::llround(seconds * info.sampleRate)};
    options.frequency = frequency;
    options.startTime = startTime;
    return ToneStream::Create(options);
}

// A source that lasts length (its GetDuration, as a recording's stream says), whatever it gives.
class Lasting final : public ForwardingStream<IStreamAudio> {
public:
    Lasting(boost::intrusive_ptr<IStreamAudio> stream, long long length)
        : ForwardingStream<IStreamAudio>(std::move(stream)), length(length)
    {
    }
    long long GetDuration() override { return length; }

private:
    const long long length;
};

// A source that gives stream's sound and then nothing, without ending, until terminated (a
// device that stalls).
class Stalling final : public ForwardingStream<IStreamAudio> {
public:
    explicit Stalling(boost::intrusive_ptr<IStreamAudio> stream) : ForwardingStream<IStreamAudio>(std::move(stream)) {}
    boost::intrusive_ptr<IDataAudio> GetData() override
    {
        if (auto frame = ForwardingStream<IStreamAudio>::GetData()) return frame;
        std::unique_lock<std::mutex> lock(mutex);
        terminatedSignal.wait(lock, [&] { return stopped; });
        return nullptr;
    }
    boost::intrusive_ptr<IData> GetDataBase() override { return GetData(); }
    void Terminate() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        terminatedSignal.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable terminatedSignal;
    bool stopped = false;
};

// Everything the mix hands out (up to a limit), a plane per channel, checked to follow on sample
// for sample.
struct Mixed {
    std::vector<std::vector<float>> planes;
    long long firstTime = -1;
    int frames = 0;
    int fillers = 0;

    explicit Mixed(MixingStream& mix, long long maxSamples = 1LL << 40)
    {
        const SampleInfo info = mix.GetFormatCodec()->GetSampleInfo();
        EXPECT_EQ(info.format, SampleFmt::FLTP);
        planes.resize(static_cast<size_t>(info.channels));
        while (Samples() < maxSamples) {
            const auto frame = mix.GetData();
            if (!frame) break;
            const AVFrame* samples = frame->GetAVFrame();
            EXPECT_EQ(samples->sample_rate, info.sampleRate);
            EXPECT_EQ(samples->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_LE(samples->nb_samples, MixingStream::CHUNK_SAMPLES);
            if (firstTime < 0) firstTime = frame->GetTime();
            EXPECT_EQ(frame->GetTime(), firstTime + AudioDuration(Samples(), info.sampleRate)) << "frame " << frames;
            for (size_t channel = 0; channel < planes.size(); ++channel) {
                const float* data = reinterpret_cast<const float*>(samples->extended_data[channel]);
                planes[channel].insert(planes[channel].end(), data, data + samples->nb_samples);
            }
            ++frames;
            fillers += frame->IsFiller() ? 1 : 0;
        }
    }
    long long Samples() const { return static_cast<long long>(planes.front().size()); }
    std::vector<float> Stretch(size_t channel, double from, double seconds) const
    {
        const auto begin = planes[channel].begin() + std::llround(from * RATE);
        return {begin, begin + std::llround(seconds * RATE)};
    }
    float Peak() const
    {
        float peak = 0;
        for (const auto& plane : planes) {
            for (float sample : plane) peak = std::max(peak, std::fabs(sample));
        }
        return peak;
    }
};

double Amplitude(const Mixed& mixed, size_t channel, double frequency, double from = 0.1, double seconds = 0.5)
{
    return Quolin::Test::ToneAmplitude(mixed.Stretch(channel, from, seconds), RATE, frequency);
}

// Stereo at 48 kHz, mono, and stereo at 44.1 kHz, one at -6 dB: a stereo mix at 48 kHz that holds
// each tone at its level in both channels, sample for sample as long as the sources.
TEST(MixingStream, SourcesOfEachRateAndLayoutMixAtTheirLevels)
{
    auto mix = MixingStream::Create({{Tone(440, 1), "stereo"},
                                     {Tone(660, 1, {RATE, 1, SampleFmt::S16}), "mono"},
                                     {Tone(880, 1, {44100, 2, SampleFmt::FLT}), "44.1 kHz", -6.0}});
    const SampleInfo info = mix->GetFormatCodec()->GetSampleInfo();
    EXPECT_EQ(info.sampleRate, RATE);
    EXPECT_EQ(info.channels, 2);
    const Mixed mixed(*mix);
    EXPECT_EQ(mixed.firstTime, 0);
    EXPECT_NEAR(mixed.Samples(), RATE, 2);  // the 44.1 kHz source's resampler may round its last sample
    EXPECT_EQ(mixed.fillers, 0);
    for (size_t channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(Amplitude(mixed, channel, 440), S16_TONE, 0.005) << channel;
        EXPECT_NEAR(Amplitude(mixed, channel, 660), S16_TONE, 0.005) << channel;
        EXPECT_NEAR(Amplitude(mixed, channel, 880), FLOAT_TONE / 2, 0.005) << channel;
    }
    EXPECT_EQ(mix->GetLimitedSamples(), 0);
    EXPECT_FALSE(mix->GetSourceState(0).lost);
    EXPECT_TRUE(mix->GetSourceState(0).ended);
}

// A lone source in the mix's own format, quieter than the limit, comes out as it went in.
TEST(MixingStream, BelowTheLimitTheMixIsTheExactSum)
{
    const SampleInfo info{RATE, 2, SampleFmt::FLTP};
    auto mix = MixingStream::Create({{Tone(440, 0.5, info), "tone"}});
    const Mixed mixed(*mix);
    auto source = Tone(440, 0.5, info);
    std::vector<float> expected;
    while (const auto frame = source->GetData()) {
        const float* data = reinterpret_cast<const float*>(frame->GetAVFrame()->extended_data[1]);
        expected.insert(expected.end(), data, data + frame->GetSampleCount());
    }
    EXPECT_EQ(mixed.planes[1], expected);
}

// Where each source's sound begins: at its time, moved by its offset, to the sample; a 44.1 kHz
// source where the same sound at 48 kHz would be.
TEST(MixingStream, EachSourceBeginsAtItsTimeAndOffsetToTheSample)
{
    const SampleInfo mono{RATE, 1, SampleFmt::FLTP};
    struct Case {
        const char* name;
        SampleInfo info;
        long long offset;
        long long expectedStart;  // samples at 48 kHz
    };
    for (const Case& c : {Case{"48 kHz", mono, 0, 24000}, Case{"later by 80 ms", mono, 80000, 27840},
                          Case{"earlier by 80 ms", mono, -80000, 20160},
                          Case{"44.1 kHz", {44100, 1, SampleFmt::FLTP}, 0, 24000}}) {
        SCOPED_TRACE(c.name);
        // Silence from 0 (a tone of 0 Hz) beside a tone that begins at 0.5 s.
        auto mix = MixingStream::Create({{Tone(0, 1.5, mono), "silence"},
                                         {Tone(1000, 0.5, c.info, 500000, 441), "tone", 0.0, c.offset}},
                                        mono);
        const Mixed mixed(*mix);
        const std::vector<float>& sound = mixed.planes[0];
        ASSERT_GE(mixed.Samples(), c.expectedStart + 20000);
        // The same tone made at 48 kHz from that sample on: one sample off would differ by 0.05.
        float worst = 0;
        for (long long k = 100; k < 20000; ++k) {
            const double expected = 0.4 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / RATE);
            worst = std::max(worst, static_cast<float>(std::fabs(sound[static_cast<size_t>(c.expectedStart + k)] - expected)));
        }
        EXPECT_LT(worst, 0.005f);
        if (c.info.sampleRate == RATE) {
            for (long long i = 0; i < c.expectedStart; ++i) ASSERT_EQ(sound[static_cast<size_t>(i)], 0.0f) << i;
            EXPECT_NE(sound[static_cast<size_t>(c.expectedStart) + 1], 0.0f);
        }
    }
}

// However loud the sources are together, no sample of the mix goes beyond the limit, and the
// limiter says how much it had to lower.
TEST(MixingStream, LoudSourcesAreLimitedNeverClippedOrWrapped)
{
    const SampleInfo info{RATE, 2, SampleFmt::FLTP};
    auto mix = MixingStream::Create({{Tone(440, 1, info), "a", 12.0}, {Tone(440, 1, info), "b", 12.0},
                                     {Tone(660, 1, {RATE, 2, SampleFmt::S16}), "c", 6.0}});
    const Mixed mixed(*mix);
    EXPECT_LE(mixed.Peak(), MixingStream::LIMIT);
    EXPECT_GT(mixed.Peak(), 0.9f);
    EXPECT_GT(mix->GetLimitedSamples(), RATE / 2);
    // The sign of every half wave is kept: a wrapped sum would turn peaks over.
    const auto& left = mixed.planes[0];
    for (size_t i = 0; i + 1 < left.size(); i += 109) {
        const double expected = 4 * 0.4 * std::sin(2 * M_PI * 440.0 * i / RATE) * 2 +
                                2 * S16_TONE * std::sin(2 * M_PI * 660.0 * i / RATE);
        if (std::fabs(expected) > 0.5) {
            EXPECT_EQ(expected > 0, left[i] > 0) << i;
        }
    }
}

// A source that ends before its length leaves silence and the others go on to their end; it is
// said lost. One that ends at its length is not.
TEST(MixingStream, ASourceLostLeavesSilenceAndTheOthersGoOn)
{
    auto mix = MixingStream::Create({{new Lasting(Tone(440, 2), 2000000), "long"},
                                     {new Lasting(Tone(660, 0.5), 2000000), "lost"}});
    const Mixed mixed(*mix);
    EXPECT_NEAR(mixed.Samples(), 2 * RATE, 1);
    EXPECT_NEAR(Amplitude(mixed, 0, 660, 0.1, 0.3), S16_TONE, 0.005);
    EXPECT_LT(Amplitude(mixed, 0, 660, 1.0, 0.5), 0.001);
    EXPECT_NEAR(Amplitude(mixed, 0, 440, 1.0, 0.5), S16_TONE, 0.005);
    const MixingStream::SourceState lost = mix->GetSourceState(1);
    EXPECT_TRUE(lost.ended);
    EXPECT_TRUE(lost.lost);
    EXPECT_NEAR(lost.endedAt, 500000, 100);
    EXPECT_NEAR(lost.silenced, 1500000, 25000);
    EXPECT_FALSE(mix->GetSourceState(0).lost);
    EXPECT_EQ(mix->GetSourceState(0).silenced, 0);
}

// A source that stalls without ending is mixed as silence once it is MAX_LATENESS behind, and the
// mix goes on with the others; Terminate then ends the mix and wakes the stalled source.
TEST(MixingStream, ASourceThatFallsSilentIsMixedAsSilenceAndTheOthersGoOn)
{
    auto stalled = boost::intrusive_ptr<Stalling>(new Stalling(Tone(660, 0.5)));
    auto mix = MixingStream::Create({{Tone(440, 4), "going on"}, {stalled, "stalled"}});
    const Mixed mixed(*mix, 2 * RATE);  // no further: the stalled source may still come back
    EXPECT_GE(mixed.Samples(), 2 * RATE);
    EXPECT_NEAR(Amplitude(mixed, 0, 440, 1.0, 0.5), S16_TONE, 0.005);
    EXPECT_LT(Amplitude(mixed, 0, 660, 1.0, 0.5), 0.001);
    EXPECT_NEAR(Amplitude(mixed, 0, 660, 0.1, 0.3), S16_TONE, 0.005);
    EXPECT_FALSE(mix->GetSourceState(1).ended);
    EXPECT_GE(mix->GetSourceState(1).silenced, 1400000);
    mix->Terminate();
    EXPECT_EQ(mix->GetData(), nullptr);
    EXPECT_TRUE(mix->IsTerminated());
}

TEST(MixingStream, WhatCannotBeMixedIsRefused)
{
    EXPECT_THROW(MixingStream::Create({}), std::invalid_argument);
    EXPECT_THROW(MixingStream::Create({{nullptr, "none"}}), std::invalid_argument);
    EXPECT_THROW(MixingStream::Create({{Tone(440, 1), "nan", std::nan("")}}), std::invalid_argument);
    EXPECT_THROW(MixingStream::Create({{Tone(440, 1), "far", 0, MixingStream::MAX_OFFSET + 1}}), std::invalid_argument);
    EXPECT_THROW(MixingStream::Create({{Tone(440, 1), "x"}}, {0, 99, SampleFmt::FLTP}), std::invalid_argument);
    EXPECT_THROW(MixingStream::Create({{Tone(440, 1), "one"}})->GetSourceState(1), std::out_of_range);
}

}  // namespace
}  // namespace Quolin::Proc
