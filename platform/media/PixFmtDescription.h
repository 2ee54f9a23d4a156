#pragma once

#include <cstdint>
#include <string>

#include "platform/media/MediaTypes.h"

namespace Quolin::Proc {

// What the framework knows about a pixel format.
struct PixFmtDescription {
    static constexpr uint32_t FLAG_PLANAR = 1;
    static constexpr uint32_t FLAG_ALPHA = 2;
    static constexpr uint32_t FLAG_RGB = 4;
    // Packed RGB with at most 8 bits a component (rgb24, bgra, argb, rgb555, ...): the formats
    // a QuickTime Animation encoder takes, directly or by a lossless repacking.
    static constexpr uint32_t FLAG_PACKED_RGB = 8;

    PixFmt format = PixFmt::NONE;
    std::string name;
    uint32_t flags = 0;
    int bitsPerPixel = 0;

    // The description of format; a format the framework does not describe gives one with
    // no name and no flags.
    static PixFmtDescription Find(PixFmt format);
};

}  // namespace Quolin::Proc
