/*
 * Translates FFmpeg's descriptor of a pixel format into the framework's own name, flags and bit
 * count, keeping nothing between calls.
 */
#include "platform/media/PixFmtDescription.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Quolin::Proc {

PixFmtDescription PixFmtDescription::Find(PixFmt format)
{
    PixFmtDescription description;
    description.format = format;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(ToAVPixelFormat(format));
    // The caller still gets back the format it asked for, with 0 bits per pixel.
    if (!descriptor) return description;

    description.name = descriptor->name;
    // Padding bits are left out and subsampled planes averaged: rgb555 gives 15, yuv420p gives 12.
    description.bitsPerPixel = av_get_bits_per_pixel(descriptor);
    const uint64_t avFlags = descriptor->flags;
    if (avFlags & AV_PIX_FMT_FLAG_PLANAR) description.flags |= FLAG_PLANAR;
    if (avFlags & AV_PIX_FMT_FLAG_ALPHA) description.flags |= FLAG_ALPHA;
    if (avFlags & AV_PIX_FMT_FLAG_RGB) description.flags |= FLAG_RGB;

    // The deepest component decides: rgb565 yields 6 and passes the limit below, rgb48 yields 16
    // and does not.
    int maxDepth = 0;
    for (int i = 0; i < descriptor->nb_components; ++i) maxDepth = std::max(maxDepth, descriptor->comp[i].depth);
    constexpr uint64_t NOT_PACKED_RGB = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                                        AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
    if ((avFlags & AV_PIX_FMT_FLAG_RGB) && !(avFlags & NOT_PACKED_RGB) && maxDepth <= 8) {
        description.flags |= FLAG_PACKED_RGB;
    }
    return description;
}

}  // namespace Quolin::Proc
