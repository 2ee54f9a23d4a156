#pragma once
// Plain descriptions of audio samples, pictures and colours.

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace Quolin::Proc {

// Pixel formats; the values are those of FFmpeg's AVPixelFormat, so any FFmpeg format can
// be named with static_cast<PixFmt>(AV_PIX_FMT_...).
enum class PixFmt : int {
    NONE = AV_PIX_FMT_NONE,
    YUV420P = AV_PIX_FMT_YUV420P,
    YUVJ420P = AV_PIX_FMT_YUVJ420P,
    NV12 = AV_PIX_FMT_NV12,
    YUYV422 = AV_PIX_FMT_YUYV422,
    RGB24 = AV_PIX_FMT_RGB24,
    BGR24 = AV_PIX_FMT_BGR24,
    BGRA = AV_PIX_FMT_BGRA,
    RGBA = AV_PIX_FMT_RGBA,
    ARGB = AV_PIX_FMT_ARGB,
    BGR0 = AV_PIX_FMT_BGR0,
    RGB555BE = AV_PIX_FMT_RGB555BE,
    GRAY8 = AV_PIX_FMT_GRAY8,
};

inline AVPixelFormat ToAVPixelFormat(PixFmt format) { return static_cast<AVPixelFormat>(format); }
inline PixFmt FromAVPixelFormat(AVPixelFormat format) { return static_cast<PixFmt>(format); }

// Sample formats; the values are those of FFmpeg's AVSampleFormat.
enum class SampleFmt : int {
    NONE = AV_SAMPLE_FMT_NONE,
    U8 = AV_SAMPLE_FMT_U8,
    S16 = AV_SAMPLE_FMT_S16,
    S32 = AV_SAMPLE_FMT_S32,
    FLT = AV_SAMPLE_FMT_FLT,
    S16P = AV_SAMPLE_FMT_S16P,
    FLTP = AV_SAMPLE_FMT_FLTP,
};

inline AVSampleFormat ToAVSampleFormat(SampleFmt format) { return static_cast<AVSampleFormat>(format); }

// What audio samples are: their rate, channel count and sample format.
struct SampleInfo {
    int sampleRate = 0;
    int channels = 0;
    SampleFmt format = SampleFmt::NONE;

    friend bool operator==(const SampleInfo& a, const SampleInfo& b)
    {
        return a.sampleRate == b.sampleRate && a.channels == b.channels && a.format == b.format;
    }
    friend bool operator!=(const SampleInfo& a, const SampleInfo& b) { return !(a == b); }
};

// The size of a picture in pixels.
struct FrameInfo {
    int width = 0;
    int height = 0;

    friend bool operator==(const FrameInfo& a, const FrameInfo& b) { return a.width == b.width && a.height == b.height; }
    friend bool operator!=(const FrameInfo& a, const FrameInfo& b) { return !(a == b); }
};

// An RGBA colour, one byte a component. Fill paints it in the picture's own pixel format:
// Color{0, 0, 0, 0} is black, and all-zero bytes in every RGB format.
struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
};

}  // namespace Quolin::Proc
