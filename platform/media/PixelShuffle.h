#pragma once
// PixelShuffle: converts a picture between two 32-bit packed RGB layouts that differ only in
// the order of their bytes and in whether the fourth byte is alpha (a screen's bgr0 into the
// argb that QuickTime Animation encodes, say): one pass through memory, where swscale takes
// several. The picture converters of the back end and of the encoder try it before swscale.
//
//   if (PixelShuffle::Between(AV_PIX_FMT_BGR0, AV_PIX_FMT_ARGB))
//       PixelShuffle::Copy(source, output);   // same size; output's buffers allocated
//
// Threads: pure functions, any thread.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace Quolin::Proc::PixelShuffle {

// Whether a picture of from becomes one of to by reordering each pixel's bytes, an unused byte
// becoming opaque alpha.
bool Between(AVPixelFormat from, AVPixelFormat to);

// Fills output (its format, size and buffers set; the size source's) with source's pixels in
// output's layout. Only for formats Between admits.
void Copy(const AVFrame& source, AVFrame& output);

}  // namespace Quolin::Proc::PixelShuffle
