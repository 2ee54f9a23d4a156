// The back end's picture conversion: what it makes of a picture, and a picture it cannot
// convert, which must fail rather than hand out what the pool's buffer held before. (No real
// device here gives such a picture; a decoder that hands out a hardware surface, with no
// plane in memory, would.)

#include <random>
#include <stdexcept>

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

// A screen's padded pixels become the alpha layout byte for byte as swscale makes them, with
// the unused byte, whatever it held, made opaque.
TEST(PictureConverter, PaddedPixelsTakeAlphaAsSwscaleGivesIt)
{
    const AVPixelFormat pairs[][2] = {{AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA},
                                      {AV_PIX_FMT_RGB0, AV_PIX_FMT_RGBA},
                                      {AV_PIX_FMT_0RGB, AV_PIX_FMT_ARGB},
                                      {AV_PIX_FMT_0BGR, AV_PIX_FMT_ABGR}};
    constexpr int WIDTH = 37, HEIGHT = 5;  // rows that end inside the line size's padding
    std::mt19937 random(14);
    for (const auto& [padded, withAlpha] : pairs) {
        SCOPED_TRACE(av_get_pix_fmt_name(padded));
        AVFrame* source = Blank(padded, WIDTH, HEIGHT);
        for (int row = 0; row < HEIGHT; ++row) {
            for (int byte = 0; byte < source->linesize[0]; ++byte) source->data[0][row * source->linesize[0] + byte] = random();
        }
        AVFrame* expected = Blank(withAlpha, WIDTH, HEIGHT);
        SwsContext* scaler = sws_getContext(WIDTH, HEIGHT, padded, WIDTH, HEIGHT, withAlpha, SWS_BILINEAR, nullptr,
                                            nullptr, nullptr);
        ASSERT_EQ(sws_scale(scaler, source->data, source->linesize, 0, HEIGHT, expected->data, expected->linesize), HEIGHT);
        sws_freeContext(scaler);

        PictureConverter converter(WIDTH, HEIGHT, withAlpha);
        const AVFrame* converted = converter.Convert(source);
        ASSERT_EQ(converted->format, withAlpha);
        const int alphaByte = withAlpha == AV_PIX_FMT_ARGB || withAlpha == AV_PIX_FMT_ABGR ? 0 : 3;
        for (int row = 0; row < HEIGHT; ++row) {
            for (int byte = 0; byte < WIDTH * 4; ++byte) {
                const uint8_t got = converted->data[0][row * converted->linesize[0] + byte];
                ASSERT_EQ(got, expected->data[0][row * expected->linesize[0] + byte]) << "row " << row << ", byte " << byte;
                if (byte % 4 == alphaByte) {
                    ASSERT_EQ(got, 0xff);
                }
            }
        }
        av_frame_free(&expected);
        av_frame_free(&source);
    }
}

}  // namespace
}  // namespace Quolin::Backend
