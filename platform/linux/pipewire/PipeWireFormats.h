#pragma once
// The one table between PipeWire's raw formats and FFmpeg's: what PipeWireStream offers a
// producer, and how it names what was negotiated.

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace Quolin::Linux {

// The FFmpeg format of a spa_video_format, or AV_PIX_FMT_NONE for one we cannot read.
AVPixelFormat PixelFormatFromSpa(uint32_t spaVideoFormat) noexcept;
// Every spa_video_format we read, most wanted first (what a screen or camera usually gives).
const std::vector<uint32_t>& SpaVideoFormats();

// The FFmpeg format of an interleaved spa_audio_format, or AV_SAMPLE_FMT_NONE.
AVSampleFormat SampleFormatFromSpa(uint32_t spaAudioFormat) noexcept;
const std::vector<uint32_t>& SpaAudioFormats();

}  // namespace Quolin::Linux
