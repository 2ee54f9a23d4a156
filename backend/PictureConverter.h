#pragma once
// PictureConverter: converts a device's pictures to the pixel format its settings ask for
// (and to the size the device first delivered), into buffers from a pool, so that a steady
// stream of pictures allocates nothing once the pool is warm. DeviceReader's.
//
//   PictureConverter converter(1280, 720, AV_PIX_FMT_YUV420P);
//   AVFrame* converted = converter.Convert(decoded);   // valid until the next Convert
//
// Threads: one at a time (the reader's).

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferPool;
struct AVFrame;
struct SwsContext;

namespace Quolin::Backend {

class PictureConverter {
public:
    // Throws std::runtime_error when no such picture can be made.
    PictureConverter(int width, int height, AVPixelFormat target);
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // source converted, with its properties; valid until the next call. Throws
    // std::runtime_error, with FFmpeg's reason, for a picture that cannot be converted (a
    // plane missing, a format swscale does not take): never hands out a picture it did not
    // fill.
    AVFrame* Convert(const AVFrame* source);

private:
    void Release();

    const int width;
    const int height;
    const AVPixelFormat target;
    SwsContext* context = nullptr;
    AVBufferPool* pool = nullptr;
    AVFrame* output = nullptr;
};

}  // namespace Quolin::Backend
