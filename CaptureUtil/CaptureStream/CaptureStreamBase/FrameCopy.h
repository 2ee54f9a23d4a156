#pragma once
// FrameCopy: the frame object a capture stream queues for each frame it accepts.
//
// Every stream of a splitter gives a frame a time of its own (on its consumer's time line)
// while all of them share the producer's samples or pixels. A FrameCopy is that shallow copy:
// its own time and duration over the producer's frame object, which it keeps for the
// payload. A frame's payload never changes (only its times do), so the producer may go on
// using its frame object once PushFrame has returned, as with a shallow Clone.
//
// CaptureStreamBase makes them, and reuses the one it evicts from a full queue when nobody
// else took a reference to it: a stream that nobody reads costs no allocation per frame.
//
//   boost::intrusive_ptr<FrameCopy<IDataAudio>> copy = FrameCopy<IDataAudio>::Make(frame, time, frame->GetDuration());
//   ...                                            // queued, evicted, reported as skipped
//   if (copy->IsUnique()) copy->Reuse(next, nextTime, next->GetDuration());
//
// Threads: as for every frame, its times belong to whoever holds it, and the payload is read
// only. IsUnique and Reuse: the stream that made it, on the producer's thread.

#include <cstddef>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/media/FrameFreeList.h"
#include "platform/media/FrameRefCount.h"
#include "platform/media/IData.h"

namespace Quolin::Grabix {

// What differs between a copy of sound and one of a picture: the operations that go to the
// payload.
template <class D>
class FrameCopyKind;

template <>
class FrameCopyKind<Proc::IDataAudio> : public virtual Proc::IDataAudio {
public:
    // Writes into the shared samples, as it does on a shallow clone.
    void Clear() override { Payload().Clear(); }
    int GetSampleCount() const override { return Payload().GetSampleCount(); }
    Proc::SampleInfo GetSampleInfo() const override { return Payload().GetSampleInfo(); }

protected:
    virtual Proc::IDataAudio& Payload() const noexcept = 0;
};

template <>
class FrameCopyKind<Proc::IDataVideo> : public virtual Proc::IDataVideo {
public:
    // Paints the shared picture, as it does on a shallow clone.
    void Fill(const Proc::Color& color) override { Payload().Fill(color); }
    Proc::PixFmt GetPixelFormat() const override { return Payload().GetPixelFormat(); }
    Proc::FrameInfo GetFrameInfo() const override { return Payload().GetFrameInfo(); }

protected:
    virtual Proc::IDataVideo& Payload() const noexcept = 0;
};

template <class D>
class FrameCopy final : public FrameCopyKind<D> {
public:
    // The copy of frame at time, lasting duration: frame's own, which the caller has at hand.
    static boost::intrusive_ptr<FrameCopy> Make(const boost::intrusive_ptr<const D>& frame, long long time,
                                                long long duration)
    {
        return new FrameCopy(frame, time, duration, frame->IsFiller());
    }

    long long GetTime() const override { return time; }
    void SetTime(long long newTime) override { time = newTime; }
    long long GetDuration() const override { return duration; }
    void SetDuration(long long newDuration) override { duration = newDuration; }
    // The copy's own mark, taken from its frame, as a clone keeps it.
    bool IsFiller() const override { return filler; }
    void SetFiller(bool isFiller) override { filler = isFiller; }
    const AVFrame* GetAVFrame() const override { return source->GetAVFrame(); }

    // deep false: another copy of the same frame; true: a copy of the payload with these times.
    boost::intrusive_ptr<D> Clone(bool deep) const override
    {
        if (!deep) return new FrameCopy(source, time, duration, filler);
        boost::intrusive_ptr<D> copy = source->Clone(true);
        copy->SetTime(time);
        copy->SetDuration(duration);
        copy->SetFiller(filler);
        return copy;
    }

    // Whether the caller's reference is the only one: then the copy is the caller's to change.
    bool IsUnique() const noexcept { return refCount.IsOnly(); }

    // Makes this the copy of frame at time, lasting newDuration (frame's own, as for Make).
    // Only while IsUnique.
    void Reuse(const boost::intrusive_ptr<const D>& frame, long long newTime, long long newDuration)
    {
        source = frame;
        time = newTime;
        duration = newDuration;
        filler = frame->IsFiller();
    }

    // From the thread's free list of frame objects: a stream whose frames are read makes one
    // per frame.
    static void* operator new(std::size_t size) { return Proc::FrameFreeList<FrameCopy>::Allocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { Proc::FrameFreeList<FrameCopy>::Free(block, size); }

private:
    FrameCopy(boost::intrusive_ptr<const D> source, long long time, long long duration, bool filler) noexcept
        : source(std::move(source)), time(time), duration(duration), filler(filler)
    {
    }

    D& Payload() const noexcept override { return const_cast<D&>(*source); }

    Proc::FrameRefCount refCount;
    QUOLIN_REFCOUNTED(refCount)

    boost::intrusive_ptr<const D> source;  // for the payload only: its times and mark are not this copy's
    long long time;
    long long duration;
    bool filler;
};

}  // namespace Quolin::Grabix
