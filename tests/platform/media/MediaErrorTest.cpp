// How FFmpeg's results become errors. av_image_fill_arrays (after av_frame_get_buffer made the
// same layout), av_audio_fifo_read and av_audio_fifo_write (given what the FIFO holds or can
// take) cannot be made to fail where they are called: their checks are these helpers.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/media/MediaError.h"

namespace Quolin::Proc {
namespace {

TEST(MediaError, CarriesWhatFailedTheFileAndFFmpegsReason)
{
    const MediaError error("Cannot write to", "/tmp/rec.mkv", AVERROR(ENOSPC));
    EXPECT_STREQ(error.what(), "Cannot write to '/tmp/rec.mkv': No space left on device");
    EXPECT_EQ(error.Code(), AVERROR(ENOSPC));
    EXPECT_STREQ(MediaError("Cannot copy a picture", {}, AVERROR(EINVAL)).what(), "Cannot copy a picture: Invalid argument");
    EXPECT_EQ(CheckFFmpeg(1382400, "Cannot copy a picture", {}), 1382400);
    EXPECT_THROW(CheckFFmpeg(AVERROR(EINVAL), "Cannot copy a picture", {}), MediaError);
}

TEST(MediaError, AShortCountIsAnErrorAsMuchAsAFailure)
{
    struct Case {
        int result;
        int expected;
        int error;
    };
    for (const Case& c : {Case{1024, 1024, 0}, Case{720, 720, 0}, Case{0, 0, 0}, Case{1023, 1024, AVERROR_BUG},
                          Case{0, 720, AVERROR_BUG}, Case{AVERROR(EINVAL), 720, AVERROR(EINVAL)},
                          Case{AVERROR(ENOMEM), 0, AVERROR(ENOMEM)}}) {
        EXPECT_EQ(ShortfallError(c.result, c.expected), c.error) << c.result << " of " << c.expected;
    }
}

}  // namespace
}  // namespace Quolin::Proc
