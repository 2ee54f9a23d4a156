/*
 * Turns a device's pictures into one fixed size and pixel format. Convert takes one of two routes:
 * PixelShuffle where the size already matches and it knows both formats, else swscale, which fills
 * the rectangle Place works out while Fit blackens what lies around it. Both write into the one
 * output frame, which gets a buffer from the pool on each call and gives up the one before. A
 * caller that needs a picture beyond the next Convert must hold its own reference, which also
 * keeps that buffer out of the pool.
 */
#include "backend/PictureConverter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/media/FramePayload.h"
#include "platform/media/PixelShuffle.h"

namespace Quolin::Backend {

namespace {

// The constructor sizes the pool's buffers with this and Convert lays the planes out with it: with
// two different values the planes could run past the buffer.
constexpr int ALIGNMENT = 32;

// Whether source goes into target by PixelShuffle.
bool Shuffles(const AVFrame* source, int width, int height, AVPixelFormat target)
{
    return source->width == width && source->height == height && source->data[0] &&
           Proc::PixelShuffle::Between(static_cast<AVPixelFormat>(source->format), target);
}

// The planes of picture from column x and row y on: the start of a rectangle in it. x and y lie
// on whole chroma samples.
void RectangleAt(const AVFrame* picture, int x, int y, uint8_t* data[4])
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    int steps[4] = {};
    av_image_fill_max_pixsteps(steps, nullptr, descriptor);
    for (int plane = 0; plane < 4; ++plane) {
        if (!picture->data[plane]) {
            data[plane] = nullptr;
            continue;
        }
        // Planes 1 and 2 may be subsampled, plane 3 (alpha) is not. In YUV 4:2:0 a rectangle from
        // row 90 starts at row 90 of the luma plane and at row 45 of the chroma planes.
        const bool chroma = plane == 1 || plane == 2;
        const int column = chroma ? x >> descriptor->log2_chroma_w : x;
        const int row = chroma ? y >> descriptor->log2_chroma_h : y;
        data[plane] = picture->data[plane] + static_cast<ptrdiff_t>(row) * picture->linesize[plane] +
                      static_cast<ptrdiff_t>(column) * steps[plane];
    }
}

void Blacken(const AVFrame* picture, int x, int y, int width, int height)
{
    // An empty bar is the usual case: Fit asks for all four, whichever way the picture was fitted.
    if (width <= 0 || height <= 0) return;
    uint8_t* data[4];
    RectangleAt(picture, x, y, data);
    const ptrdiff_t linesizes[4] = {picture->linesize[0], picture->linesize[1], picture->linesize[2],
                                    picture->linesize[3]};
    av_image_fill_black(data, linesizes, static_cast<AVPixelFormat>(picture->format), AVCOL_RANGE_MPEG, width, height);
}

}  // namespace

PictureConverter::PictureConverter(int width, int height, AVPixelFormat target)
    : width(width), height(height), target(target)
{
    // A size or format that no picture can have gives a negative size here, so the pool stays null
    // and the check below throws.
    const int size = av_image_get_buffer_size(target, width, height, ALIGNMENT);
    pool = size > 0 ? av_buffer_pool_init(static_cast<size_t>(size), nullptr) : nullptr;
    output = av_frame_alloc();
    if (!pool || !output) {
        // The destructor does not run when a constructor throws, so what was made is freed here.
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
    // Buffers still referenced by frames elsewhere outlive this: the pool goes once the last of
    // them is returned.
    av_buffer_pool_uninit(&pool);
}

PictureConverter::Placement PictureConverter::Place(int sourceWidth, int sourceHeight) const
{
    Placement placement{0, 0, width, height};
    // Without a size there is no shape to keep, and the divisions below would be by zero.
    if (sourceWidth <= 0 || sourceHeight <= 0) return placement;
    // Compared across, in 64 bits: which side the picture fills.
    const long long across = static_cast<long long>(sourceWidth) * height;
    const long long down = static_cast<long long>(sourceHeight) * width;
    if (across == down) return placement;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(target);
    // Masks for rounding down to whole chroma samples: 1 where the format halves its colour, 0
    // where it does not.
    const int evenX = (1 << descriptor->log2_chroma_w) - 1;
    const int evenY = (1 << descriptor->log2_chroma_h) - 1;
    if (across > down) {
        // Wider: bars above and below.
        placement.height = static_cast<int>((static_cast<long long>(width) * sourceHeight + sourceWidth / 2) / sourceWidth);
        // 1000x333 into 1280x720 with halved colour gives height 426, and y 147 rounded down to
        // 146: 146 black rows above, 148 below. The lower bound keeps a very flat picture, whose
        // height would round to 0, at one chroma sample.
        placement.height = std::clamp(placement.height & ~evenY, evenY + 1, height);
        placement.y = ((height - placement.height) / 2) & ~evenY;
    } else {
        // 1024x768 into 1280x720 gives width 960 and x 160.
        placement.width = static_cast<int>((static_cast<long long>(height) * sourceWidth + sourceHeight / 2) / sourceHeight);
        placement.width = std::clamp(placement.width & ~evenX, evenX + 1, width);
        placement.x = ((width - placement.width) / 2) & ~evenX;
    }
    return placement;
}

void PictureConverter::Fit(const AVFrame* source, const Placement& placement)
{
    uint8_t* data[4];
    RectangleAt(output, placement.x, placement.y, data);
    // Relies on context having been made for this placement's size, as Convert does just before.
    // sws_scale returns the rows it wrote, so fewer than the placement's height is a failure too.
    const int result =
        sws_scale(context, source->data, source->linesize, 0, source->height, data, output->linesize);
    if (result != placement.height) {
        // What the pool's buffer held before would go out as the picture.
        av_frame_unref(output);
        throw std::runtime_error("Cannot convert the picture" +
                                 (result < 0 ? ": " + Proc::FFmpegErrorText(result)
                                             : ": " + std::to_string(result) + " of " +
                                                   std::to_string(placement.height) + " rows"));
    }
    // The pool's buffer may have held a picture of another placement: every bar is drawn.
    const int right = placement.x + placement.width;
    const int below = placement.y + placement.height;
    // The bars above and below span the full width, those at the sides just the picture's rows, so
    // that no area is drawn twice.
    Blacken(output, 0, 0, width, placement.y);
    Blacken(output, 0, below, width, height - below);
    Blacken(output, 0, placement.y, placement.x, placement.height);
    Blacken(output, right, placement.y, width - right, placement.height);
}

AVFrame* PictureConverter::Convert(const AVFrame* source)
{
    const bool shuffled = Shuffles(source, width, height, target);
    const Placement placement = Place(source->width, source->height);
    if (!shuffled) {
        // The context is reused while sizes and formats stay the same, and replaced when the
        // device's pictures change. The result goes straight back into the member because the old
        // context may have been freed, even on failure.
        context = sws_getCachedContext(context, source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                       placement.width, placement.height, target, SWS_BILINEAR, nullptr, nullptr,
                                       nullptr);
        if (!context) throw std::runtime_error("Cannot convert pictures of this pixel format");
    }
    // Gives the last picture's buffer back first, so that the pool can hand it out again if nobody
    // else refers to it.
    av_frame_unref(output);
    output->buf[0] = av_buffer_pool_get(pool);
    if (!output->buf[0]) throw std::bad_alloc();
    int result =
        av_image_fill_arrays(output->data, output->linesize, output->buf[0]->data, target, width, height, ALIGNMENT);
    // Carries over the time stamp and the other properties, but not format and size, which are set
    // below. Fit needs them set before it runs, as it reads the format from output.
    if (result >= 0) result = av_frame_copy_props(output, source);
    if (result < 0) {
        av_frame_unref(output);
        throw std::runtime_error("Cannot make a converted picture: " + Proc::FFmpegErrorText(result));
    }
    output->format = target;
    output->width = width;
    output->height = height;
    if (shuffled) {
        Proc::PixelShuffle::Copy(*source, *output);
    } else {
        Fit(source, placement);
    }
    return output;
}

}  // namespace Quolin::Backend
