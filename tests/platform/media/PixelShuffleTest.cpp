// The one-pass conversions between 32-bit packed RGB layouts: byte for byte what swscale
// makes, for every pair they take, with an unused byte (whatever it held) made opaque and
// alpha carried over.

#include "platform/media/PixelShuffle.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Quolin::Proc {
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

TEST(PixelShuffle, MakesWhatSwscaleMakes)
{
    const AVPixelFormat padded[] = {AV_PIX_FMT_BGR0, AV_PIX_FMT_RGB0, AV_PIX_FMT_0RGB, AV_PIX_FMT_0BGR};
    const AVPixelFormat alpha[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, AV_PIX_FMT_ARGB, AV_PIX_FMT_ABGR};
    // Rows that end inside the line size's padding, of more and fewer pixels than one pass takes.
    constexpr int WIDTH = 37, HEIGHT = 5;
    std::mt19937 random(14);
    int pairs = 0;
    for (const AVPixelFormat from : {padded[0], padded[1], padded[2], padded[3], alpha[0], alpha[1], alpha[2], alpha[3]}) {
        for (const AVPixelFormat to : alpha) {
            if (!PixelShuffle::Between(from, to)) continue;
            ++pairs;
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(from)) + " to " + av_get_pix_fmt_name(to));
            AVFrame* source = Blank(from, WIDTH, HEIGHT);
            for (int byte = 0; byte < source->linesize[0] * HEIGHT; ++byte) source->data[0][byte] = random();
            AVFrame* expected = Blank(to, WIDTH, HEIGHT);
            SwsContext* scaler =
                sws_getContext(WIDTH, HEIGHT, from, WIDTH, HEIGHT, to, SWS_BILINEAR, nullptr, nullptr, nullptr);
            ASSERT_EQ(sws_scale(scaler, source->data, source->linesize, 0, HEIGHT, expected->data, expected->linesize),
                      HEIGHT);
            sws_freeContext(scaler);
            AVFrame* shuffled = Blank(to, WIDTH, HEIGHT);
            PixelShuffle::Copy(*source, *shuffled);
            for (int row = 0; row < HEIGHT; ++row) {
                for (int byte = 0; byte < WIDTH * 4; ++byte) {
                    ASSERT_EQ(shuffled->data[0][row * shuffled->linesize[0] + byte],
                              expected->data[0][row * expected->linesize[0] + byte])
                        << "row " << row << ", byte " << byte;
                }
            }
            av_frame_free(&shuffled);
            av_frame_free(&expected);
            av_frame_free(&source);
        }
    }
    // Each padded layout into both twins, each alpha layout into its reverse.
    EXPECT_EQ(pairs, 12);
    EXPECT_FALSE(PixelShuffle::Between(AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR0)) << "alpha is never thrown away";
    EXPECT_FALSE(PixelShuffle::Between(AV_PIX_FMT_BGR0, AV_PIX_FMT_RGBA));
}

}  // namespace
}  // namespace Quolin::Proc
