#pragma once
// PictureConverter: converts a device's pictures to the recording's pixel format and size,
// into buffers from a pool, so that a steady stream of pictures allocates nothing once the
// pool is warm. DeviceReader's: for the pixel format the device's settings ask for, and for a
// device that changed its pictures' size or format during the recording (a window resized, a
// camera switched to another mode, a screen given another resolution).
//
//   PictureConverter converter(1280, 720, AV_PIX_FMT_YUV420P);
//   AVFrame* converted = converter.Convert(decoded);   // valid until the next Convert
//
// A picture of another shape keeps its own: it is scaled to fill the recording's width or
// height and centred, the rest black (letterbox or pillarbox bars), as a player shows it.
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

    // Where a picture of sourceWidth x sourceHeight goes in the recording's: its shape kept,
    // as large as fits, centred; on even rows and columns where the format halves its colour.
    struct Placement {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    Placement Place(int sourceWidth, int sourceHeight) const;

private:
    void Release();
    // Scales source into the placement's rectangle of output and blackens the rest.
    void Fit(const AVFrame* source, const Placement& placement);

    const int width;
    const int height;
    const AVPixelFormat target;
    SwsContext* context = nullptr;
    AVBufferPool* pool = nullptr;
    AVFrame* output = nullptr;
};

}  // namespace Quolin::Backend
