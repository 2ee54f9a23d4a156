/*
 * Pins down how the audio and video frame classes wrap FFmpeg's AVFrame: how durations are
 * computed, what clones share, how pictures and sound are blanked, and which parameters are
 * refused. The tests make frames through the static Create and Wrap functions or a helper, change
 * them, and then look both at the getters and at the raw AVFrame, where plane pointers show
 * sharing and bytes show content. The last test checks the format objects that carry codec
 * settings. No test depends on another; they share only a constant and a byte comparison.
 */
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/MediaError.h"
#include "tests/platform/encoding/support/TestStreams.h"

namespace Quolin::Proc {
namespace {

// Interleaved 16-bit stereo takes 4 bytes per sample count, which is where the 256 * 4 in the
// clone tests comes from.
const SampleInfo STEREO_48K{48000, 2, SampleFmt::S16};

// An empty range counts as a match, so a caller must pass a size above zero for the check to mean
// anything.
bool AllBytesAre(const uint8_t* data, size_t size, uint8_t value)
{
    return std::all_of(data, data + size, [value](uint8_t byte) { return byte == value; });
}

TEST(AudioFrame, MadeBySampleCountLastsWhatItsSamplesLast)
{
    struct Case {
        SampleInfo info;
        int samples;
        long long duration;
    };
    // Durations are whole microseconds, cut off and not rounded: 200000 samples at 48 kHz last
    // 4166666.67 and must give 4166666. The 1500 samples come out even, at 31250.
    for (const Case& c : {Case{STEREO_48K, 1024, 21333}, Case{STEREO_48K, 200000, 4166666},
                          Case{{44100, 1, SampleFmt::FLTP}, 1363, 30907}, Case{STEREO_48K, 1500, 31250}}) {
        auto frame = DataAudioFF::CreateBySampleCount(c.info, c.samples);
        EXPECT_EQ(frame->GetDuration(), c.duration) << c.samples;
        EXPECT_EQ(frame->GetSampleCount(), c.samples);
        EXPECT_EQ(frame->GetSampleInfo(), c.info);
        EXPECT_EQ(frame->GetTime(), 0);
    }
}

TEST(AudioDuration, IsExactForRunningSampleCountsOfAnySize)
{
    // Multiplying the samples by 1000000 first would overflow: 10000000000000 samples give 10^19,
    // above the long long limit of about 9.22 * 10^18. In the largest case one more sample would
    // last 9223372036854775812, just past the limit of ...807. A rate of 0 must give 0 instead of
    // dividing by it.
    struct Case {
        long long samples;
        int rate;
        long long microseconds;
    };
    // The last: the most samples whose duration 48 kHz still gives in a long long.
    for (const Case& c : {Case{1, 48000, 20}, Case{48000, 48000, 1000000}, Case{10000000000000LL, 48000, 208333333333333LL},
                          Case{10000000000000LL, 44100, 226757369614512LL}, Case{442721857769029238LL, 48000, 9223372036854775791LL},
                          Case{5, 0, 0}}) {
        EXPECT_EQ(AudioDuration(c.samples, c.rate), c.microseconds) << c.samples << " at " << c.rate;
    }
}

TEST(AudioFrame, RejectsWhatCannotMakeAFrame)
{
    // Each call spoils one value and keeps the others valid, so a missing check cannot hide behind
    // another one.
    EXPECT_THROW(DataAudioFF::CreateBySampleCount({0, 2, SampleFmt::S16}, 10), std::invalid_argument);
    EXPECT_THROW(DataAudioFF::CreateBySampleCount({48000, 0, SampleFmt::S16}, 10), std::invalid_argument);
    EXPECT_THROW(DataAudioFF::CreateBySampleCount({48000, 2, SampleFmt::NONE}, 10), std::invalid_argument);
    EXPECT_THROW(DataAudioFF::CreateBySampleCount(STEREO_48K, 0), std::invalid_argument);
}

TEST(AudioFrame, ClearWritesSilence)
{
    for (SampleFmt format : {SampleFmt::S16, SampleFmt::FLTP, SampleFmt::U8}) {
        auto frame = DataAudioFF::CreateBySampleCount({48000, 2, format}, 480);
        const AVFrame* av = frame->GetAVFrame();
        // Packed S16 and U8 have one plane and stereo FLTP has two; the first null pointer ends
        // the loop.
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS && av->data[plane]; ++plane) {
            // For audio, FFmpeg sets only linesize[0], which holds for every plane. The pattern
            // makes sure that memory which happened to be zero already cannot pass for cleared.
            std::memset(av->data[plane], 0x5a, av->linesize[0]);
        }
        frame->Clear();
        // Unsigned 8-bit samples swing around 128, so zero bytes would be the lowest level and not
        // silence.
        const uint8_t silence = format == SampleFmt::U8 ? 0x80 : 0;
        // Counts only the bytes that hold samples, without the padding in linesize. A packed plane
        // holds both channels: 480 * 2 * 2 = 1920 for S16 and 960 for U8. A planar one holds a
        // single channel: 480 * 4 = 1920 for FLTP.
        const size_t planeBytes = av->nb_samples * av_get_bytes_per_sample(static_cast<AVSampleFormat>(av->format)) *
                                  (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(av->format)) ? 1 : 2);
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS && av->data[plane]; ++plane) {
            EXPECT_TRUE(AllBytesAre(av->data[plane], planeBytes, silence)) << static_cast<int>(format);
        }
    }
}

TEST(AudioFrame, AShallowCloneSharesTheSamplesButNotTheTimes)
{
    auto original = DataAudioFF::CreateBySampleCount(STEREO_48K, 1024);
    original->SetTime(1000);
    auto clone = original->Clone(false);
    clone->SetTime(5);
    clone->SetDuration(7);

    EXPECT_EQ(original->GetTime(), 1000);
    EXPECT_EQ(original->GetDuration(), 21333);
    // Both objects point to the very same AVFrame, so the differing times have to be kept in the
    // wrapper and not in the AVFrame.
    EXPECT_EQ(clone->GetAVFrame(), original->GetAVFrame());
    EXPECT_EQ(clone->GetAVFrame()->data[0], original->GetAVFrame()->data[0]);
}

TEST(AudioFrame, ADeepCloneCopiesTheSamples)
{
    auto original = DataAudioFF::CreateBySampleCount(STEREO_48K, 256);
    std::memset(original->GetAVFrame()->data[0], 0x11, 256 * 4);
    original->SetTime(42);
    auto clone = original->Clone(true);
    EXPECT_NE(clone->GetAVFrame()->data[0], original->GetAVFrame()->data[0]);
    EXPECT_TRUE(AllBytesAre(clone->GetAVFrame()->data[0], 256 * 4, 0x11));
    EXPECT_EQ(clone->GetTime(), 42);
    // Clearing the original afterwards shows that the clone owns separate memory, which a
    // comparison of pointers alone would not prove.
    original->Clear();
    EXPECT_TRUE(AllBytesAre(clone->GetAVFrame()->data[0], 256 * 4, 0x11));
}

TEST(VideoFrame, AShallowCloneSharesThePixelsButNotTheTimes)
{
    // With a null source the frame gets its planes but no pixels are copied in; this test looks
    // only at pointers and times.
    auto original = DataVideoFF::Create(PixFmt::YUV420P, {1280, 720}, nullptr);
    original->SetTime(10);
    original->SetDuration(33333);
    auto clone = original->Clone(false);
    clone->SetTime(20);
    EXPECT_EQ(original->GetTime(), 10);
    EXPECT_EQ(clone->GetDuration(), 33333);
    EXPECT_EQ(clone->GetAVFrame()->data[0], original->GetAVFrame()->data[0]);
    EXPECT_EQ(clone->GetFrameInfo(), (FrameInfo{1280, 720}));
    EXPECT_EQ(clone->GetPixelFormat(), PixFmt::YUV420P);

    auto deep = original->Clone(true);
    EXPECT_NE(deep->GetAVFrame()->data[0], original->GetAVFrame()->data[0]);
}

// The filler mark goes with the frame object, like its times: a clone keeps it, another frame
// over the same payload does not have it.
TEST(Frames, ACloneKeepsTheFillerMark)
{
    auto sound = DataAudioFF::CreateBySampleCount(STEREO_48K, 256);
    auto picture = DataVideoFF::Create(PixFmt::YUV420P, {64, 48}, nullptr);
    EXPECT_FALSE(sound->IsFiller());
    EXPECT_FALSE(picture->IsFiller());
    sound->SetFiller(true);
    picture->SetFiller(true);
    for (const bool deep : {false, true}) {
        EXPECT_TRUE(sound->Clone(deep)->IsFiller()) << deep;
        EXPECT_TRUE(picture->Clone(deep)->IsFiller()) << deep;
    }
    // Wrapping the marked frame's own AVFrame gives an unmarked object, so the mark must not be
    // stored in the AVFrame.
    EXPECT_FALSE(DataAudioFF::Wrap(sound->GetAVFrame())->IsFiller());
    EXPECT_FALSE(DataVideoFF::Wrap(picture->GetAVFrame())->IsFiller());
}

TEST(VideoFrame, CreateCopiesAPackedBuffer)
{
    // Two rows of 12 bytes with no padding between them, numbered 0 to 23 so that a swapped or
    // shifted row shows.
    std::vector<uint8_t> pixels(4 * 3 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
    auto frame = DataVideoFF::Create(PixFmt::BGRA, {3, 2}, pixels.data());
    const AVFrame* av = frame->GetAVFrame();
    EXPECT_EQ(0, std::memcmp(av->data[0], pixels.data(), 12));
    // The second row is found through linesize, which may exceed 12 because FFmpeg pads rows;
    // comparing all 24 bytes at once could read padding.
    EXPECT_EQ(0, std::memcmp(av->data[0] + av->linesize[0], pixels.data() + 12, 12));
}

TEST(VideoFrame, FillWithZeroMakesAnRgbPictureAllZeroAndAYuvPictureBlack)
{
    auto rgb = DataVideoFF::Create(PixFmt::BGRA, {64, 48}, nullptr);
    // Filling with another value first proves that Fill writes the zeros itself.
    std::memset(rgb->GetAVFrame()->data[0], 0x77, rgb->GetAVFrame()->linesize[0] * 48);
    rgb->Fill(Color{});
    for (int row = 0; row < 48; ++row) {
        // Only the 256 visible bytes of a row are checked, as Fill need not touch the padding.
        ASSERT_TRUE(AllBytesAre(rgb->GetAVFrame()->data[0] + row * rgb->GetAVFrame()->linesize[0], 64 * 4, 0));
    }

    auto yuv = DataVideoFF::Create(PixFmt::YUV420P, {64, 48}, nullptr);
    yuv->Fill(Color{});
    const AVFrame* av = yuv->GetAVFrame();
    EXPECT_TRUE(AllBytesAre(av->data[0], 64, 16));   // limited-range black
    EXPECT_TRUE(AllBytesAre(av->data[1], 32, 128));  // no colour
    // The chroma planes of a 64x48 picture are 32x24, so row 23 is the last one; checking it shows
    // that Fill reaches the end of the plane.
    EXPECT_TRUE(AllBytesAre(av->data[2] + 23 * av->linesize[2], 32, 128));
}

TEST(VideoFrame, FillPaintsAWrappedPictureStoredBottomUp)
{
    // A picture whose rows run backwards in memory (negative line sizes, as a vertical flip
    // gives them); for both formats Color{} is all-zero bytes.
    for (AVPixelFormat format : {AV_PIX_FMT_GRAY8, AV_PIX_FMT_BGRA}) {
        SCOPED_TRACE(format);
        AVFrame* stored = av_frame_alloc();
        stored->format = format;
        stored->width = 33;
        stored->height = 7;
        ASSERT_GE(av_frame_get_buffer(stored, 0), 0);
        const int stride = stored->linesize[0];
        std::memset(stored->data[0], 0x77, static_cast<size_t>(stride) * stored->height);
        // Points data[0] at the last stored row, six strides in, before the stride is negated. Row
        // r of the picture is then stored row 6 - r, and a Fill that treated the plane as one
        // block running forward from data[0] would write past the buffer.
        stored->data[0] += static_cast<ptrdiff_t>(stride) * (stored->height - 1);
        stored->linesize[0] = -stride;
        auto frame = DataVideoFF::Wrap(stored);
        // The frame has to hold its own reference to the pixels, since this drops the one held
        // here.
        av_frame_free(&stored);

        frame->Fill(Color{});
        const AVFrame* av = frame->GetAVFrame();
        const size_t rowBytes = static_cast<size_t>(av->width) * (format == AV_PIX_FMT_BGRA ? 4 : 1);
        for (int row = 0; row < av->height; ++row) {
            EXPECT_TRUE(AllBytesAre(av->data[0] + static_cast<ptrdiff_t>(row) * av->linesize[0], rowBytes, 0)) << row;
        }
    }
}

TEST(VideoFrame, FillOfAPictureMissingAPlaneThrowsAndLeavesTheRestAlone)
{
    auto frame = Quolin::Test::MakeBrokenPicture(PixFmt::YUV420P, {32, 24}, 2, 0x55);
    try {
        frame->Fill(Color{200, 10, 10, 255});
        // This failure does not end the test, so the plane below is still checked when nothing was
        // thrown.
        ADD_FAILURE() << "Fill did not throw";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Cannot fill a picture: Invalid argument");
    }
    const AVFrame* av = frame->GetAVFrame();
    // The luma plane must keep its 0x55 bytes, so Fill has to check the planes before it writes
    // the first of them.
    EXPECT_TRUE(AllBytesAre(av->data[0], static_cast<size_t>(av->linesize[0]) * av->height, 0x55));
}

TEST(VideoFrame, RejectsAnUnknownFormatOrAnEmptySize)
{
    EXPECT_THROW(DataVideoFF::Create(PixFmt::NONE, {16, 16}, nullptr), std::invalid_argument);
    EXPECT_THROW(DataVideoFF::Create(PixFmt::YUV420P, {0, 16}, nullptr), std::invalid_argument);
    // Known to FFmpeg, but its pictures live in a device's memory.
    for (AVPixelFormat hardware : {AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA}) {
        EXPECT_THROW(DataVideoFF::Create(FromAVPixelFormat(hardware), {16, 16}, nullptr), std::invalid_argument)
            << hardware;
    }
}

TEST(Formats, CarryTheirLayoutAndCodecSettings)
{
    auto audio = IFormatCodecAudio::Create(STEREO_48K);
    audio->SetCodecID("aac");
    audio->SetBitrateMode(IFormatCodec::TAG_BITRATE_MODE_CBR);
    audio->SetBitrate(256000);
    audio->SetLossless(false);
    EXPECT_EQ(audio->GetSampleRate(), 48000);
    EXPECT_EQ(audio->GetSampleInfo(), STEREO_48K);
    // GetProperty's result is kept in a local object, so the lookups below all read one set of
    // settings.
    Core::Property settings = audio->GetProperty();
    EXPECT_EQ(settings[IFormatCodec::TAG_CODEC_ID].GetString(), "aac");
    EXPECT_EQ(settings[IFormatCodec::TAG_BITRATE].GetInt64(), 256000);
    EXPECT_EQ(settings[IFormatCodec::TAG_BITRATE_MODE].GetString(), IFormatCodec::TAG_BITRATE_MODE_CBR);
    // The sample rate was never set explicitly; it has to reach the settings from the SampleInfo
    // given to Create.
    EXPECT_EQ(settings[IFormatCodecAudio::TAG_SAMPLE_RATE].GetInt(), 48000);

    auto video = IFormatCodecVideo::Create(PixFmt::BGRA, {1920, 1080}, Core::Rational(30000, 1001));
    EXPECT_EQ(video->GetPixelFormat(), PixFmt::BGRA);
    EXPECT_EQ(video->GetFrameRate(), Core::Rational(30000, 1001));
    EXPECT_EQ(video->GetFrameInfo(), (FrameInfo{1920, 1080}));
    // The rate is stored as a numerator and a denominator, so 30000/1001 stays exact where 29.97
    // would not.
    EXPECT_EQ(video->GetProperty()[IFormatCodecVideo::TAG_FRAME_RATE_DEN].GetInt64(), 1001);
}

}  // namespace
}  // namespace Quolin::Proc
