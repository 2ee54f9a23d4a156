/*
 * Frees the AVFrame a payload owns, makes deep copies that share no buffers with their source, and
 * puts FFmpeg's reason into the exception when a copy fails.
 */
#include "platform/media/FramePayload.h"

#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace Quolin::Proc {

FramePayload::~FramePayload() { av_frame_free(&frame); }

std::string FFmpegErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

AVFrame* DeepCopyFrame(const AVFrame* source)
{
    AVFrame* copy = av_frame_alloc();
    if (!copy) throw std::bad_alloc();
    // These fields and the channel layout come before av_frame_get_buffer, which sizes the buffers
    // from them.
    copy->format = source->format;
    copy->width = source->width;
    copy->height = source->height;
    copy->nb_samples = source->nb_samples;
    copy->sample_rate = source->sample_rate;
    int result = av_channel_layout_copy(&copy->ch_layout, &source->ch_layout);
    if (result >= 0) result = av_frame_get_buffer(copy, 0);
    if (result >= 0) result = av_frame_copy(copy, source);
    if (result >= 0) result = av_frame_copy_props(copy, source);
    if (result < 0) {
        // Nothing else owns the half-built copy yet, so it is freed before either throw.
        av_frame_free(&copy);
        if (result == AVERROR(ENOMEM)) throw std::bad_alloc();
        throw std::runtime_error("Cannot copy frame: " + FFmpegErrorText(result));
    }
    return copy;
}

}  // namespace Quolin::Proc
