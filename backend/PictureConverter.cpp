#include "backend/PictureConverter.h"

#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/media/FramePayload.h"

namespace Quolin::Backend {

namespace {

constexpr int ALIGNMENT = 32;

}  // namespace

PictureConverter::PictureConverter(int width, int height, AVPixelFormat target)
    : width(width), height(height), target(target)
{
    const int size = av_image_get_buffer_size(target, width, height, ALIGNMENT);
    pool = size > 0 ? av_buffer_pool_init(static_cast<size_t>(size), nullptr) : nullptr;
    output = av_frame_alloc();
    if (!pool || !output) {
        Release();
        throw std::runtime_error("Cannot set up a picture conversion");
    }
}

PictureConverter::~PictureConverter()
{
    Release();
}

void PictureConverter::Release()
{
    sws_freeContext(context);
    av_frame_free(&output);
    av_buffer_pool_uninit(&pool);
}

AVFrame* PictureConverter::Convert(const AVFrame* source)
{
    context = sws_getCachedContext(context, source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                   width, height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) throw std::runtime_error("Cannot convert pictures of this pixel format");
    av_frame_unref(output);
    output->buf[0] = av_buffer_pool_get(pool);
    if (!output->buf[0]) throw std::bad_alloc();
    int result =
        av_image_fill_arrays(output->data, output->linesize, output->buf[0]->data, target, width, height, ALIGNMENT);
    if (result >= 0) result = av_frame_copy_props(output, source);
    if (result < 0) {
        av_frame_unref(output);
        throw std::runtime_error("Cannot make a converted picture: " + Proc::FFmpegErrorText(result));
    }
    output->format = target;
    output->width = width;
    output->height = height;
    result = sws_scale(context, source->data, source->linesize, 0, source->height, output->data, output->linesize);
    if (result != height) {
        // What the pool's buffer held before would go out as the picture.
        av_frame_unref(output);
        throw std::runtime_error("Cannot convert the picture" +
                                 (result < 0 ? ": " + Proc::FFmpegErrorText(result)
                                             : ": " + std::to_string(result) + " of " + std::to_string(height) + " rows"));
    }
    return output;
}

}  // namespace Quolin::Backend
