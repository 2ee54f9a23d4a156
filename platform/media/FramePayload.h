#pragma once
// The shared part of a frame: one AVFrame and, through it, its reference-counted buffers.
// Frame objects that share a payload (a frame and its shallow clones) hold one reference each.

#include <atomic>
#include <string>

#include <boost/intrusive_ptr.hpp>

struct AVFrame;

namespace Quolin::Proc {

class FramePayload {
public:
    // Takes ownership of frame (freed with av_frame_free).
    explicit FramePayload(AVFrame* frame) noexcept : frame(frame) {}
    ~FramePayload();
    FramePayload(const FramePayload&) = delete;
    FramePayload& operator=(const FramePayload&) = delete;

    AVFrame* Get() const noexcept { return frame; }

    friend void intrusive_ptr_add_ref(FramePayload* payload) noexcept
    {
        payload->references.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(FramePayload* payload) noexcept
    {
        // The only reference goes without an atomic subtraction: its holder is alone with it.
        if (payload->references.load(std::memory_order_acquire) == 1 ||
            payload->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete payload;
        }
    }

private:
    AVFrame* frame;
    std::atomic<int> references{0};
};

// A new AVFrame of the same kind as source with buffers of its own holding a copy of the
// data and the properties. Throws std::bad_alloc, or std::runtime_error with FFmpeg's reason.
AVFrame* DeepCopyFrame(const AVFrame* source);

// FFmpeg's text for an error code.
std::string FFmpegErrorText(int code);

}  // namespace Quolin::Proc
