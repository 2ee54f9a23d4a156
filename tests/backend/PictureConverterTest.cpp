// The back end's picture conversion: what it makes of a picture, and a picture it cannot
// convert, which must fail rather than hand out what the pool's buffer held before. (No real
// device here gives such a picture; a decoder that hands out a hardware surface, with no
// plane in memory, would.)

#include <stdexcept>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "backend/PictureConverter.h"

namespace Quolin::Backend {
namespace {

// A yuv420p picture of one colour.
AVFrame* Picture(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    EXPECT_EQ(av_frame_get_buffer(picture, 0), 0);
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

}  // namespace
}  // namespace Quolin::Backend
