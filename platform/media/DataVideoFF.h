#pragma once
// A picture over an FFmpeg AVFrame.

#include <cstddef>
#include <cstdint>

#include "platform/media/DataFF.h"

namespace Quolin::Proc {

class DataVideoFF final : public DataFF<IDataVideo> {
public:
    // A picture of the given format and size at time 0 with duration 0. With a null
    // buffer its pixels are uninitialised; otherwise they are copied from buffer, which
    // holds the picture tightly packed (av_image_get_buffer_size bytes, alignment 1).
    // Throws std::invalid_argument for a format or size that cannot make a picture.
    static boost::intrusive_ptr<DataVideoFF> Create(PixFmt format, const FrameInfo& info, const uint8_t* buffer);
    // A picture over the pixels of an existing AVFrame (a new reference to its buffers; no
    // copy), at time 0 with duration 0.
    static boost::intrusive_ptr<DataVideoFF> Wrap(const AVFrame* frame);

    boost::intrusive_ptr<IDataVideo> Clone(bool deep) const override;
    void Fill(const Color& color) override;
    PixFmt GetPixelFormat() const override;
    FrameInfo GetFrameInfo() const override;

    // From the thread's free list of frame objects (FrameFreeList.h).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

private:
    using DataFF::DataFF;
};

}  // namespace Quolin::Proc
