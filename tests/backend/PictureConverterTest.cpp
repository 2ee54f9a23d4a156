// The back end's picture conversion: what it makes of a picture, and a picture it cannot
// convert, which must fail rather than hand out what the pool's buffer held before. (No real
// device here gives such a picture; a decoder that hands out a hardware surface, with no
// plane in memory, would.)

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "backend/PictureConverter.h"

namespace Quolin::Backend {
namespace {

AVFrame* Blank(AVPixelFormat format, int width, int height)
{
    AVFrame* picture = av_frame_alloc();
    picture->format = format;
    picture->width = width;
    picture->height = height;
    EXPECT_EQ(av_frame_get_buffer(picture, 0), 0);
    return picture;
}

// A yuv420p picture of one colour.
AVFrame* Picture(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    AVFrame* picture = Blank(AV_PIX_FMT_YUV420P, width, height);
    for (int row = 0; row < height; ++row) {
        std::fill_n(picture->data[0] + row * picture->linesize[0], width, y);
        if (row % 2 == 0) {
            std::fill_n(picture->data[1] + row / 2 * picture->linesize[1], width / 2, u);
            std::fill_n(picture->data[2] + row / 2 * picture->linesize[2], width / 2, v);
        }
    }
    return picture;
}

TEST(PictureConverter, ConvertsOrFailsNeverHandsOutAStalePicture)
{
    PictureConverter converter(64, 48, AV_PIX_FMT_BGRA);
    AVFrame* white = Picture(64, 48, 235, 128, 128);
    white->pts = 7;
    const AVFrame* converted = converter.Convert(white);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->format, AV_PIX_FMT_BGRA);
    EXPECT_EQ(converted->pts, 7) << "the source's properties";
    EXPECT_GE(converted->data[0][0], 250);  // blue of white

    // The pool hands the white buffer out again: a conversion that failed unnoticed would
    // give white for the picture below.
    AVFrame* broken = Picture(64, 48, 16, 128, 128);
    broken->data[1] = nullptr;
    EXPECT_THROW(converter.Convert(broken), std::runtime_error);
    av_frame_free(&broken);
    av_frame_free(&white);
}

// A screen's padded pixels go into the layout QuickTime Animation encodes in one pass
// (PixelShuffle), as swscale makes them.
TEST(PictureConverter, AScreensPixelsBecomeArgbAsSwscaleMakesThem)
{
    constexpr int WIDTH = 37, HEIGHT = 5;
    AVFrame* source = Blank(AV_PIX_FMT_BGR0, WIDTH, HEIGHT);
    std::mt19937 random(14);
    for (int byte = 0; byte < source->linesize[0] * HEIGHT; ++byte) source->data[0][byte] = random();
    AVFrame* expected = Blank(AV_PIX_FMT_ARGB, WIDTH, HEIGHT);
    SwsContext* scaler = sws_getContext(WIDTH, HEIGHT, AV_PIX_FMT_BGR0, WIDTH, HEIGHT, AV_PIX_FMT_ARGB, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
    ASSERT_EQ(sws_scale(scaler, source->data, source->linesize, 0, HEIGHT, expected->data, expected->linesize), HEIGHT);
    sws_freeContext(scaler);
    PictureConverter converter(WIDTH, HEIGHT, AV_PIX_FMT_ARGB);
    const AVFrame* converted = converter.Convert(source);
    for (int row = 0; row < HEIGHT; ++row) {
        ASSERT_EQ(std::memcmp(converted->data[0] + row * converted->linesize[0],
                              expected->data[0] + row * expected->linesize[0], WIDTH * 4),
                  0)
            << "row " << row;
    }
    av_frame_free(&expected);
    av_frame_free(&source);
}

// A picture of another size is scaled into the recording's keeping its shape: centred, as large
// as fits, the rest black, also where the pool's buffer held a picture of another placement.
TEST(PictureConverter, KeepsTheShapeOfAPictureOfAnotherSize)
{
    const struct {
        int width, height;       // the source's, a yuv420p picture of mid grey
        AVPixelFormat target;    // into 64x48
        PictureConverter::Placement placement;
    } cases[] = {
        {64, 48, AV_PIX_FMT_BGRA, {0, 0, 64, 48}},        // the same shape, smaller or larger
        {128, 96, AV_PIX_FMT_YUV420P, {0, 0, 64, 48}},
        {64, 24, AV_PIX_FMT_BGRA, {0, 12, 64, 24}},       // wider: bars above and below
        {160, 48, AV_PIX_FMT_YUV420P, {0, 14, 64, 18}},   // on even rows, for the halved colour
        {24, 48, AV_PIX_FMT_BGRA, {20, 0, 24, 48}},       // taller: bars at the sides
        {30, 96, AV_PIX_FMT_YUV420P, {24, 0, 14, 48}},
    };
    for (const auto& fitted : cases) {
        SCOPED_TRACE(std::to_string(fitted.width) + "x" + std::to_string(fitted.height) + " into " +
                     av_get_pix_fmt_name(fitted.target));
        PictureConverter converter(64, 48, fitted.target);
        const PictureConverter::Placement placement = converter.Place(fitted.width, fitted.height);
        EXPECT_EQ(placement.x, fitted.placement.x);
        EXPECT_EQ(placement.y, fitted.placement.y);
        EXPECT_EQ(placement.width, fitted.placement.width);
        EXPECT_EQ(placement.height, fitted.placement.height);

        // A white picture first, so that a bar left undrawn would show white.
        AVFrame* white = Picture(64, 48, 235, 128, 128);
        converter.Convert(white);
        AVFrame* grey = Picture(fitted.width, fitted.height, 126, 128, 128);
        const AVFrame* converted = converter.Convert(grey);
        ASSERT_EQ(converted->width, 64);
        ASSERT_EQ(converted->height, 48);
        // Luma, as a yuv420p picture or the green of a bgra one: black, or the grey.
        const auto level = [&](int x, int y) {
            return fitted.target == AV_PIX_FMT_BGRA ? converted->data[0][y * converted->linesize[0] + x * 4 + 1]
                                                    : converted->data[0][y * converted->linesize[0] + x];
        };
        const int black = fitted.target == AV_PIX_FMT_BGRA ? 0 : 16;
        const int inside = fitted.target == AV_PIX_FMT_BGRA ? 128 : 126;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                const bool within = x >= placement.x && x < placement.x + placement.width && y >= placement.y &&
                                    y < placement.y + placement.height;
                ASSERT_NEAR(level(x, y), within ? inside : black, 3) << "at " << x << "," << y;
            }
        }
        if (fitted.target == AV_PIX_FMT_BGRA) {
            EXPECT_EQ(converted->data[0][3], 255) << "opaque bars";
        }
        av_frame_free(&grey);
        av_frame_free(&white);
    }
}

}  // namespace
}  // namespace Quolin::Backend
