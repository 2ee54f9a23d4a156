// LevelMeter: the peak of real frames in each of FFmpeg's sample formats, and a last second
// that forgets what came before it.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "host/LevelMeter.h"

namespace Quolin::Host {
namespace {

struct Frame {
    explicit Frame(AVSampleFormat format, int samples = 480) : frame(av_frame_alloc())
    {
        frame->format = format;
        frame->nb_samples = samples;
        frame->sample_rate = 48000;
        av_channel_layout_default(&frame->ch_layout, 2);
        if (av_frame_get_buffer(frame, 0) < 0) throw std::bad_alloc();
        for (int plane = 0; plane < (av_sample_fmt_is_planar(format) ? 2 : 1); ++plane) {
            // Silence: 0, or the middle for unsigned 8-bit samples.
            std::memset(frame->extended_data[plane], format == AV_SAMPLE_FMT_U8 || format == AV_SAMPLE_FMT_U8P ? 128 : 0,
                        static_cast<size_t>(frame->linesize[0]));
        }
    }
    ~Frame() { av_frame_free(&frame); }

    // Sets sample index of the last channel (planar) or the last sample in the buffer.
    template <class Sample>
    Frame& Set(Sample value)
    {
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
        auto* samples = reinterpret_cast<Sample*>(frame->extended_data[planar ? 1 : 0]);
        samples[planar ? frame->nb_samples - 1 : 2 * frame->nb_samples - 1] = value;
        return *this;
    }

    AVFrame* frame;
};

TEST(LevelMeter, PeakInEverySampleFormat)
{
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S16).frame), 0);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S16).Set<int16_t>(-32768).frame), 1);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S16).Set<int16_t>(8192).frame), 0.25);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S16P).Set<int16_t>(-16384).frame), 0.5);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S32).Set<int32_t>(1 << 30).frame), 0.5);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_S32P).Set<int32_t>(INT32_MIN).frame), 1);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_FLT).Set<float>(-0.25f).frame), 0.25);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_FLTP).Set<float>(1.5f).frame), 1.5);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_DBLP).Set<double>(0.125).frame), 0.125);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_U8).frame), 0);
    EXPECT_FLOAT_EQ(LevelMeter::PeakOf(*Frame(AV_SAMPLE_FMT_U8).Set<uint8_t>(0).frame), 1);
}

TEST(LevelMeter, DecibelsRelativeToFullScale)
{
    EXPECT_DOUBLE_EQ(LevelMeter::Dbfs(1), 0);
    EXPECT_NEAR(LevelMeter::Dbfs(0.25), -12.04, 0.01);
    EXPECT_EQ(LevelMeter::Dbfs(0), -std::numeric_limits<double>::infinity());
}

// Loud sound, then a second and more of quiet: the last second is quiet, the whole
// recording loud. A frame longer than a second (a filler) counts in every slice it covers.
TEST(LevelMeter, TheLastSecondForgetsWhatCameBefore)
{
    LevelMeter meter;
    EXPECT_FLOAT_EQ(meter.PeakOfLastSecond(), 0);
    Frame loud(AV_SAMPLE_FMT_S16), quiet(AV_SAMPLE_FMT_S16);
    loud.Set<int16_t>(16384);
    quiet.Set<int16_t>(1024);
    meter.Add(*loud.frame, 0, 10000);
    EXPECT_FLOAT_EQ(meter.PeakOfLastSecond(), 0.5);
    for (long long time = 10000; time < 1050000; time += 10000) meter.Add(*quiet.frame, time, 10000);
    EXPECT_FLOAT_EQ(meter.PeakOfLastSecond(), 1024 / 32768.0f);
    EXPECT_FLOAT_EQ(meter.Peak(), 0.5);

    meter.Add(*loud.frame, 1050000, 10000);
    const Frame silence(AV_SAMPLE_FMT_S16);
    meter.Add(*silence.frame, 1060000, 4000000);
    EXPECT_FLOAT_EQ(meter.PeakOfLastSecond(), 0);
}

}  // namespace
}  // namespace Quolin::Host
