#pragma once
// A picture over an FFmpeg AVFrame.

#include <cstdint>

#include "platform/media/FramePayload.h"
#include "platform/media/IData.h"

namespace Quolin::Proc {

class DataVideoFF final : public virtual IDataVideo {
public:
    // A picture of the given format and size at time 0 with duration 0. With a null
    // buffer its pixels are uninitialised; otherwise they are copied from buffer, which
    // holds the picture tightly packed (av_image_get_buffer_size bytes, alignment 1).
    // Throws std::invalid_argument for a format or size that cannot make a picture.
    static boost::intrusive_ptr<DataVideoFF> Create(PixFmt format, const FrameInfo& info, const uint8_t* buffer);
    // A picture over the pixels of an existing AVFrame (a new reference to its buffers; no
    // copy), at time 0 with duration 0.
    static boost::intrusive_ptr<DataVideoFF> Wrap(const AVFrame* frame);

    long long GetTime() const override { return time; }
    void SetTime(long long newTime) override { time = newTime; }
    long long GetDuration() const override { return duration; }
    void SetDuration(long long newDuration) override { duration = newDuration; }
    const AVFrame* GetAVFrame() const override { return payload->Get(); }

    boost::intrusive_ptr<IDataVideo> Clone(bool deep) const override;
    void Fill(const Color& color) override;
    PixFmt GetPixelFormat() const override;
    FrameInfo GetFrameInfo() const override;

private:
    DataVideoFF(boost::intrusive_ptr<FramePayload> payload, long long time, long long duration) noexcept;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    boost::intrusive_ptr<FramePayload> payload;
    long long time;
    long long duration;
};

}  // namespace Quolin::Proc
