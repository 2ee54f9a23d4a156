#include "platform/media/PixelShuffle.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace Quolin::Proc::PixelShuffle {

namespace {

// One pair of layouts: the same byte order or the reverse one; the byte of the result that
// becomes opaque, or -1 where alpha is carried over.
struct Pair {
    AVPixelFormat from;
    AVPixelFormat to;
    bool reversed;
    int opaqueByte;
};
constexpr Pair PAIRS[] = {
    // A padded layout into its twin with alpha.
    {AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA, false, 3}, {AV_PIX_FMT_RGB0, AV_PIX_FMT_RGBA, false, 3},
    {AV_PIX_FMT_0RGB, AV_PIX_FMT_ARGB, false, 0}, {AV_PIX_FMT_0BGR, AV_PIX_FMT_ABGR, false, 0},
    // ... and into the twin of the reverse order.
    {AV_PIX_FMT_BGR0, AV_PIX_FMT_ARGB, true, 0},  {AV_PIX_FMT_RGB0, AV_PIX_FMT_ABGR, true, 0},
    {AV_PIX_FMT_0RGB, AV_PIX_FMT_BGRA, true, 3},  {AV_PIX_FMT_0BGR, AV_PIX_FMT_RGBA, true, 3},
    // Alpha layouts into the reverse order, alpha kept.
    {AV_PIX_FMT_BGRA, AV_PIX_FMT_ARGB, true, -1}, {AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA, true, -1},
    {AV_PIX_FMT_RGBA, AV_PIX_FMT_ABGR, true, -1}, {AV_PIX_FMT_ABGR, AV_PIX_FMT_RGBA, true, -1},
};

const Pair* Find(AVPixelFormat from, AVPixelFormat to)
{
    for (const Pair& pair : PAIRS) {
        if (pair.from == from && pair.to == to) return &pair;
    }
    return nullptr;
}

// bytes of pixels, each one's four bytes reversed, then or-ed with opaque (as a little-endian
// word).
void CopyReversed(const uint8_t* from, uint8_t* target, size_t bytes, uint32_t opaque)
{
    size_t at = 0;
#ifdef __SSE2__
    // Four pixels at a time: their 16-bit halves swapped, then the bytes of each half.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(opaque));
    for (; at + 16 <= bytes; at += 16) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
        pixels = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xb1), 0xb1);
        pixels = _mm_or_si128(_mm_slli_epi16(pixels, 8), _mm_srli_epi16(pixels, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + at), _mm_or_si128(pixels, alpha));
    }
#endif
    for (; at + 4 <= bytes; at += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, from + at, 4);
        pixel = __builtin_bswap32(pixel) | opaque;
        std::memcpy(target + at, &pixel, 4);
    }
}

}  // namespace

bool Between(AVPixelFormat from, AVPixelFormat to)
{
    return Find(from, to) != nullptr;
}

void Copy(const AVFrame& source, AVFrame& output)
{
    const Pair& pair = *Find(static_cast<AVPixelFormat>(source.format), static_cast<AVPixelFormat>(output.format));
    const size_t rowBytes = static_cast<size_t>(output.width) * 4;
    const uint32_t opaque = pair.opaqueByte < 0 ? 0 : 0xffu << (8 * pair.opaqueByte);
    for (int row = 0; row < output.height; ++row) {
        uint8_t* target = output.data[0] + static_cast<ptrdiff_t>(row) * output.linesize[0];
        const uint8_t* from = source.data[0] + static_cast<ptrdiff_t>(row) * source.linesize[0];
        if (pair.reversed) {
            CopyReversed(from, target, rowBytes, opaque);
            continue;
        }
        // A row in the cache is made opaque at once: one pass through memory.
        std::memcpy(target, from, rowBytes);
        for (size_t alpha = static_cast<size_t>(pair.opaqueByte); alpha < rowBytes; alpha += 4) target[alpha] = 0xff;
    }
}

}  // namespace Quolin::Proc::PixelShuffle
