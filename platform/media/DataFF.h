/*
 * Implements the part of a frame interface that does not depend on the kind of media, as a
 * template over that interface. The samples or picture sit in a payload that several frame objects
 * may share, whereas times and filler mark are plain members of each object, so retiming one clone
 * leaves the others alone.
 */
#pragma once
// What the framework's audio and video frames share: the reference count, the shared
// payload and the frame object's own times and filler mark.

#include <boost/intrusive_ptr.hpp>

#include "platform/media/FramePayload.h"
#include "platform/media/FrameRefCount.h"
#include "platform/media/IData.h"

namespace Quolin::Proc {

template <class Interface>
class DataFF : public virtual Interface {
public:
    long long GetTime() const override { return time; }
    void SetTime(long long newTime) override { time = newTime; }
    long long GetDuration() const override { return duration; }
    void SetDuration(long long newDuration) override { duration = newDuration; }
    const AVFrame* GetAVFrame() const override { return payload->Get(); }
    bool IsFiller() const override { return filler; }
    void SetFiller(bool isFiller) override { filler = isFiller; }

protected:
    DataFF(boost::intrusive_ptr<FramePayload> payload, long long time, long long duration) noexcept
        : payload(std::move(payload)), time(time), duration(duration)
    {
    }

    // Gives derived classes a writable frame even from const methods; what they write reaches
    // every object that shares the payload.
    AVFrame* Frame() const noexcept { return payload->Get(); }
    const boost::intrusive_ptr<FramePayload>& Payload() const noexcept { return payload; }

private:
    FrameRefCount refCount;
    QUOLIN_REFCOUNTED(refCount)

    boost::intrusive_ptr<FramePayload> payload;
    long long time;
    long long duration;
    bool filler = false;
};

}  // namespace Quolin::Proc
