/*
 * Makes, copies and paints pictures held in FFmpeg frames. Create and Wrap each put an AVFrame
 * into a reference-counted FramePayload and build the object on that, while Clone shares the
 * payload or builds another from copied pixels. Both makers refuse an empty size before an object
 * exists, so the later methods read the frame's size without checking it. Fill chooses by colour
 * and format between clearing bytes and converting a solid picture.
 */
#include "platform/media/DataVideoFF.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/media/FrameFreeList.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

void* DataVideoFF::operator new(std::size_t size) { return FrameFreeList<DataVideoFF>::Allocate(size); }

void DataVideoFF::operator delete(void* block, std::size_t size) noexcept { FrameFreeList<DataVideoFF>::Free(block, size); }

namespace {

// Paints an RGBA colour into frame by converting a solid RGBA picture with swscale, which
// knows every format's layout, subsampling and colour range.
void FillByConversion(AVFrame* frame, const Color& color)
{
    const int width = frame->width, height = frame->height;
    // Four bytes a pixel, so 1920 x 1080 takes 8,294,400 bytes. The cast comes first so that the
    // whole product is computed in size_t, not int.
    std::vector<uint8_t> solid(static_cast<size_t>(width) * height * 4);
    for (size_t pixel = 0; pixel < solid.size(); pixel += 4) {
        solid[pixel + 0] = color.r;
        solid[pixel + 1] = color.g;
        solid[pixel + 2] = color.b;
        solid[pixel + 3] = color.a;
    }
    // Source and target have the same size and every source pixel is equal, so nearest-point
    // sampling gives up nothing against a dearer filter.
    SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height,
                                         static_cast<AVPixelFormat>(frame->format), SWS_POINT, nullptr, nullptr, nullptr);
    if (!context) throw std::invalid_argument("Cannot fill a picture of this pixel format");
    // Frees the context on the throwing path below as well.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> owner(context, sws_freeContext);
    const uint8_t* sourceData[4] = {solid.data(), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {width * 4, 0, 0, 0};
    const int rows = sws_scale(context, sourceData, sourceStride, 0, height, frame->data, frame->linesize);
    if (const int error = ShortfallError(rows, height)) throw MediaError("Cannot fill a picture", {}, error);
}

// Tells whether zero bytes mean black here. YUV fails, as its neutral chroma is mid-range (128 in
// 8 bits) and zeros would show green. Palette formats store indices, hardware ones have no pixels
// to write, and among the bitstream ones monowhite reads 0 as white. An unknown format gives false
// and is left to the conversion.
bool IsZeroFillable(const AVFrame* frame)
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    return descriptor && ((descriptor->flags & AV_PIX_FMT_FLAG_RGB) || descriptor->nb_components <= 2) &&
           !(descriptor->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM));
}

}  // namespace

boost::intrusive_ptr<DataVideoFF> DataVideoFF::Create(PixFmt format, const FrameInfo& info, const uint8_t* buffer)
{
    const AVPixelFormat avFormat = ToAVPixelFormat(format);
    // AV_PIX_FMT_NONE has no descriptor, and the size check turns down zero, negative and
    // overflowing dimensions before anything is allocated.
    if (!av_pix_fmt_desc_get(avFormat) || av_image_check_size(info.width, info.height, 0, nullptr) < 0) {
        throw std::invalid_argument("Cannot make a picture of this pixel format or size");
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw std::bad_alloc();
    frame->format = avFormat;
    frame->width = info.width;
    frame->height = info.height;
    if (const int result = av_frame_get_buffer(frame, 0); result < 0) {
        // No payload holds the frame yet, so it has to be freed here before either throw.
        av_frame_free(&frame);
        // Anything but a lack of memory: a format without pixels in memory (a hardware one).
        if (result == AVERROR(ENOMEM)) throw std::bad_alloc();
        throw std::invalid_argument("Cannot make a picture of this pixel format or size");
    }
    boost::intrusive_ptr<FramePayload> payload(new FramePayload(frame));
    if (buffer) {
        const uint8_t* sourceData[4] = {};
        int sourceStride[4] = {};
        // Copies nothing: it only works out where each plane starts in buffer, hence the harmless
        // const_cast. A 4 x 2 YUV420P picture gets strides 4, 2, 2 and planes at offsets 0, 8 and
        // 10.
        CheckFFmpeg(av_image_fill_arrays(const_cast<uint8_t**>(sourceData), sourceStride, buffer, avFormat, info.width,
                                         info.height, 1),
                    "Cannot copy a picture", {});
        // Copies row by row, because the frame's rows may be padded for alignment while those of
        // buffer are not.
        av_image_copy(frame->data, frame->linesize, sourceData, sourceStride, avFormat, info.width, info.height);
    }
    return new DataVideoFF(std::move(payload), 0, 0);
}

boost::intrusive_ptr<DataVideoFF> DataVideoFF::Wrap(const AVFrame* source)
{
    // Audio frames have a width and height of 0, so this turns them away too.
    if (!source || source->width <= 0 || source->height <= 0) {
        throw std::invalid_argument("Cannot wrap an AVFrame without a picture");
    }
    AVFrame* frame = av_frame_clone(source);
    if (!frame) throw std::bad_alloc();
    boost::intrusive_ptr<FramePayload> payload(new FramePayload(frame));
    return new DataVideoFF(std::move(payload), 0, 0);
}

boost::intrusive_ptr<IDataVideo> DataVideoFF::Clone(bool deep) const
{
    // A shallow copy shares the payload, and so the pixels, but has its own time, duration and
    // filler mark.
    boost::intrusive_ptr<FramePayload> payload = deep ? new FramePayload(DeepCopyFrame(Frame())) : Payload();
    boost::intrusive_ptr<DataVideoFF> copy(new DataVideoFF(std::move(payload), GetTime(), GetDuration()));
    copy->SetFiller(IsFiller());
    return copy;
}

void DataVideoFF::Fill(const Color& color)
{
    AVFrame* frame = Frame();
    // Alpha counts too: opaque black (alpha 255) goes through the conversion, even for a format
    // that has no alpha.
    const bool transparentBlack = color.r == 0 && color.g == 0 && color.b == 0 && color.a == 0;
    if (transparentBlack && IsZeroFillable(frame)) {
        // Black in RGB and grey formats is all-zero bytes: no conversion needed. Row by row,
        // as a wrapped picture's rows may run backwards in memory (negative line sizes).
        const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->data[plane]; ++plane) {
            // Planar RGB has a chroma shift of 0, so each of its planes gets the full height.
            const int rows = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, av_pix_fmt_desc_get(format)->log2_chroma_h);
            // The bytes of visible pixels only, so padding between rows stays untouched. A
            // negative result is an error code, which the loop condition below skips.
            const int rowBytes = av_image_get_linesize(format, frame->width, plane);
            for (int row = 0; row < rows && rowBytes > 0; ++row) {
                std::memset(frame->data[plane] + static_cast<ptrdiff_t>(row) * frame->linesize[plane], 0, rowBytes);
            }
        }
        return;
    }
    FillByConversion(frame, color);
}

PixFmt DataVideoFF::GetPixelFormat() const { return static_cast<PixFmt>(Frame()->format); }

FrameInfo DataVideoFF::GetFrameInfo() const
{
    const AVFrame* frame = Frame();
    return FrameInfo{frame->width, frame->height};
}

}  // namespace Quolin::Proc
