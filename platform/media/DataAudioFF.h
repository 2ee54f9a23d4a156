#pragma once
// An audio frame over an FFmpeg AVFrame.

#include <cstddef>

#include "platform/media/DataFF.h"

namespace Quolin::Proc {

class DataAudioFF final : public DataFF<IDataAudio> {
public:
    // A frame of sampleCount samples as info describes them, uninitialised, at time 0; its
    // duration is what the sample count gives at the sample rate. Throws
    // std::invalid_argument for a rate, channel count or format that cannot make a frame,
    // or a count below 1.
    static boost::intrusive_ptr<DataAudioFF> CreateBySampleCount(const SampleInfo& info, int sampleCount);
    // A frame over the samples of an existing AVFrame (a new reference to its buffers; no
    // copy), at time 0.
    static boost::intrusive_ptr<DataAudioFF> Wrap(const AVFrame* frame);

    boost::intrusive_ptr<IDataAudio> Clone(bool deep) const override;
    void Clear() override;
    int GetSampleCount() const override;
    SampleInfo GetSampleInfo() const override;

    // From the thread's free list of frame objects (FrameFreeList.h).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

private:
    using DataFF::DataFF;
};

// Microseconds that sampleCount samples last at sampleRate (rounded down).
long long AudioDuration(long long sampleCount, int sampleRate) noexcept;

}  // namespace Quolin::Proc
