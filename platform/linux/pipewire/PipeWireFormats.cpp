/*
 * Translates PipeWire's raw video and audio format ids into FFmpeg's by a linear search through
 * two constant tables. The lists of ids to offer a producer are columns of the same tables, so
 * whatever is offered can also be translated back. The order of the rows is the order of
 * preference in the lists.
 */
#include "platform/linux/pipewire/PipeWireFormats.h"

#include <spa/param/audio/raw.h>
#include <spa/param/video/raw.h>

namespace Quolin::Linux {

namespace {

template <class Av>
struct Entry {
    uint32_t spa;
    Av av;
};

// PipeWire names packed formats by byte order in memory, as FFmpeg does: BGRx is B, G, R, pad.
constexpr Entry<AVPixelFormat> videoTable[] = {
    {SPA_VIDEO_FORMAT_BGRx, AV_PIX_FMT_BGR0},   {SPA_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA},
    {SPA_VIDEO_FORMAT_RGBx, AV_PIX_FMT_RGB0},   {SPA_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA},
    {SPA_VIDEO_FORMAT_xRGB, AV_PIX_FMT_0RGB},   {SPA_VIDEO_FORMAT_ARGB, AV_PIX_FMT_ARGB},
    {SPA_VIDEO_FORMAT_xBGR, AV_PIX_FMT_0BGR},   {SPA_VIDEO_FORMAT_ABGR, AV_PIX_FMT_ABGR},
    {SPA_VIDEO_FORMAT_RGB, AV_PIX_FMT_RGB24},   {SPA_VIDEO_FORMAT_BGR, AV_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_I420, AV_PIX_FMT_YUV420P}, {SPA_VIDEO_FORMAT_NV12, AV_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_YUY2, AV_PIX_FMT_YUYV422}, {SPA_VIDEO_FORMAT_UYVY, AV_PIX_FMT_UYVY422},
    {SPA_VIDEO_FORMAT_GRAY8, AV_PIX_FMT_GRAY8},
};

// F32 stands first and so becomes the default value of the audio offer. Both rows are interleaved
// formats; a planar one would break DeliverAudio in PipeWireStream.cpp, which fills a single
// plane.
constexpr Entry<AVSampleFormat> audioTable[] = {
    {SPA_AUDIO_FORMAT_F32, AV_SAMPLE_FMT_FLT},
    {SPA_AUDIO_FORMAT_S16, AV_SAMPLE_FMT_S16},
};

template <class Av, size_t count>
Av Find(const Entry<Av> (&table)[count], uint32_t spa, Av none) noexcept
{
    for (const Entry<Av>& entry : table) {
        if (entry.spa == spa) return entry.av;
    }
    return none;
}

template <class Av, size_t count>
std::vector<uint32_t> SpaColumn(const Entry<Av> (&table)[count])
{
    std::vector<uint32_t> column;
    for (const Entry<Av>& entry : table) column.push_back(entry.spa);
    return column;
}

}  // namespace

AVPixelFormat PixelFormatFromSpa(uint32_t spaVideoFormat) noexcept
{
    return Find(videoTable, spaVideoFormat, AV_PIX_FMT_NONE);
}

const std::vector<uint32_t>& SpaVideoFormats()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference.
    static const std::vector<uint32_t> formats = SpaColumn(videoTable);
    return formats;
}

AVSampleFormat SampleFormatFromSpa(uint32_t spaAudioFormat) noexcept
{
    return Find(audioTable, spaAudioFormat, AV_SAMPLE_FMT_NONE);
}

const std::vector<uint32_t>& SpaAudioFormats()
{
    static const std::vector<uint32_t> formats = SpaColumn(audioTable);
    return formats;
}

}  // namespace Quolin::Linux
