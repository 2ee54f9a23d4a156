/*
 * Checks the descriptions that PixFmtDescription::Find returns for pixel formats: when the packed
 * RGB flag is set, what a known format's name, depth and flags are, and what a value without a
 * description yields.
 */
#include "platform/media/PixFmtDescription.h"

#include <gtest/gtest.h>

namespace Quolin::Proc {
namespace {

TEST(PixFmtDescription, FlagsThePackedRgbFormats)
{
    // The cast passes an FFmpeg constant straight in, so PixFmt has to keep FFmpeg's numbering.
    for (PixFmt flagged : {PixFmt::RGB24, PixFmt::BGRA, PixFmt::ARGB, PixFmt::RGBA, PixFmt::BGR24, PixFmt::BGR0,
                           PixFmt::RGB555BE, static_cast<PixFmt>(AV_PIX_FMT_RGB565LE)}) {
        EXPECT_TRUE(PixFmtDescription::Find(flagged).flags & PixFmtDescription::FLAG_PACKED_RGB)
            << PixFmtDescription::Find(flagged).name;
    }
    // Being RGB is not enough for the flag: GBRP is planar, RGB48LE has 16 bits a component and
    // PAL8 stores palette indices.
    for (PixFmt plain : {PixFmt::YUV420P, PixFmt::NV12, PixFmt::YUYV422, PixFmt::GRAY8,
                         static_cast<PixFmt>(AV_PIX_FMT_GBRP), static_cast<PixFmt>(AV_PIX_FMT_RGB48LE),
                         static_cast<PixFmt>(AV_PIX_FMT_PAL8)}) {
        EXPECT_FALSE(PixFmtDescription::Find(plain).flags & PixFmtDescription::FLAG_PACKED_RGB)
            << PixFmtDescription::Find(plain).name;
    }
}

TEST(PixFmtDescription, DescribesAFormatByName)
{
    const PixFmtDescription bgra = PixFmtDescription::Find(PixFmt::BGRA);
    EXPECT_EQ(bgra.name, "bgra");
    EXPECT_EQ(bgra.bitsPerPixel, 32);
    EXPECT_TRUE(bgra.flags & PixFmtDescription::FLAG_ALPHA);
    EXPECT_TRUE(PixFmtDescription::Find(PixFmt::YUV420P).flags & PixFmtDescription::FLAG_PLANAR);
}

TEST(PixFmtDescription, AnUndescribedFormatHasNoFlags)
{
    for (PixFmt unknown : {PixFmt::NONE, static_cast<PixFmt>(100000)}) {
        const PixFmtDescription description = PixFmtDescription::Find(unknown);
        EXPECT_EQ(description.flags, 0u);
        EXPECT_TRUE(description.name.empty());
    }
}

}  // namespace
}  // namespace Quolin::Proc
