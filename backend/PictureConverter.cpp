/*
 * Each Convert takes a buffer from the pool, lays the output frame's planes over it and fills it
 * in one of two ways: a row-by-row copy that sets the unused byte to opaque, or swscale for the
 * other pairs of formats and sizes. The way is chosen before the output frame is touched, so a
 * format swscale refuses throws while the last picture is still whole. One output frame serves all
 * calls, which is why a returned picture lasts only until the next.
 */
#include "backend/PictureConverter.h"

#include <cstring>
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

// The pool's buffer size and the plane layout in Convert must use the same value, or the planes
// would not fit the buffer.
constexpr int ALIGNMENT = 32;

// Where a 32-bit layout with an unused byte (a screen's pixels) has its twin with alpha: the
// picture is copied and that byte made opaque, a single pass where swscale takes several.
struct OpaqueTwin {
    AVPixelFormat padded;
    AVPixelFormat withAlpha;
    int alphaByte;
};
constexpr OpaqueTwin OPAQUE_TWINS[] = {
    {AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA, 3},
    {AV_PIX_FMT_RGB0, AV_PIX_FMT_RGBA, 3},
    {AV_PIX_FMT_0RGB, AV_PIX_FMT_ARGB, 0},
    {AV_PIX_FMT_0BGR, AV_PIX_FMT_ABGR, 0},
};

// The byte that becomes alpha, or -1 where the picture needs swscale.
int OpaqueAlphaByte(const AVFrame* source, int width, int height, AVPixelFormat target)
{
    // A change of size needs swscale; a picture without its first plane goes that way too, so the
    // copy never reads through null.
    if (source->width != width || source->height != height || !source->data[0]) return -1;
    for (const OpaqueTwin& twin : OPAQUE_TWINS) {
        if (twin.padded == source->format && twin.withAlpha == target) return twin.alphaByte;
    }
    return -1;
}

void CopyOpaque(const AVFrame* source, AVFrame* output, int alphaByte)
{
    const size_t rowBytes = static_cast<size_t>(output->width) * 4;
    for (int row = 0; row < output->height; ++row) {
        // Source and output rows may be padded differently, so each side steps by its own
        // linesize. The offset is signed because FFmpeg allows a negative linesize for pictures
        // stored bottom up.
        uint8_t* target = output->data[0] + static_cast<ptrdiff_t>(row) * output->linesize[0];
        // A row in the cache is made opaque at once: one pass through memory.
        std::memcpy(target, source->data[0] + static_cast<ptrdiff_t>(row) * source->linesize[0], rowBytes);
        // With alphaByte 3 this sets bytes 3, 7, 11 and so on; with 0, bytes 0, 4, 8.
        for (size_t alpha = static_cast<size_t>(alphaByte); alpha < rowBytes; alpha += 4) target[alpha] = 0xff;
    }
}

}  // namespace

PictureConverter::PictureConverter(int width, int height, AVPixelFormat target)
    : width(width), height(height), target(target)
{
    const int size = av_image_get_buffer_size(target, width, height, ALIGNMENT);
    pool = size > 0 ? av_buffer_pool_init(static_cast<size_t>(size), nullptr) : nullptr;
    output = av_frame_alloc();
    if (!pool || !output) {
        // A constructor that throws gets no destructor call, so whatever was allocated is freed
        // here; Release takes null members.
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
    const int alphaByte = OpaqueAlphaByte(source, width, height, target);
    if (alphaByte < 0) {
        // The context is reused while sizes and formats stay the same, and replaced when the
        // source changes in mid-stream.
        context = sws_getCachedContext(context, source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                       width, height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!context) throw std::runtime_error("Cannot convert pictures of this pixel format");
    }
    // Gives the last buffer back before asking for the next, so the pool can hand out the same one
    // again.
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
    // The unref cleared these fields and av_frame_copy_props does not carry them; CopyOpaque reads
    // the size from here.
    output->format = target;
    output->width = width;
    output->height = height;
    if (alphaByte >= 0) {
        CopyOpaque(source, output, alphaByte);
        return output;
    }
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
