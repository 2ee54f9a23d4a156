#pragma once
// A capture stream: a framework stream (IStreamAudio or IStreamVideo) that a consumer reads
// on its own time line, and an observable that reports the frames it had to drop.
//
//   auto stream = provider->CreateStream("encoder", &observer);
//   stream->SetTimeShift(timeShift);          // without one, no frame is accepted
//   while (auto frame = stream->GetData()) ...

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

// What a capture stream tells its observers. D is IDataAudio or IDataVideo.
//
// Threads, for a stream that a splitter made:
// - OnFirstFrame comes on the producer's thread, inside a delivery of that splitter.
// - OnFrameSkipped comes on the producer's thread for a frame evicted from the full queue or
//   dropped by the producer, and on the reader's thread (inside GetData, no lock held) for a
//   frame GetData drops: one that has nothing left after the reader's position, or that
//   waited for a line that went away.
// - From the producer's thread an observer may make further streams of the same splitter
//   (CreateStream); a stream so made receives the frames pushed after it was made.
//   OnFrameSkipped for a frame evicted from the full queue comes with the stream's queue
//   lock held: it must not call GetData or SetTimeShift of the same stream.
// - An observer may drop the last reference to the stream that calls its OnFirstFrame from
//   inside that call (a consumer that wanted one picture): the stream goes once the report
//   is over. It must not drop the last reference to any other stream of the same splitter,
//   nor to any stream from inside OnFrameSkipped: the delivery under way may still reach it.
//   Drop those on another thread (post it to the host's loop).
template <class D>
class QUOLIN_INTERFACE ICaptureStreamObserver {
public:
    virtual ~ICaptureStreamObserver() = default;
    // A frame was dropped: evicted from a full queue (with this stream's time), or dropped
    // by the producer (with the producer's time).
    virtual void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) = 0;
    // The first frame this stream queued, with this stream's time; sent once.
    virtual void OnFirstFrame(const boost::intrusive_ptr<const D>& frame) = 0;
};

template <class T>
class QUOLIN_INTERFACE ICaptureStream
    : public virtual T,
      public virtual Core::EventHandlerList<ICaptureStreamObserver<typename T::DataType>, Core::SyncExecutePolicy> {
public:
    // The time line frames are placed on; null clears it. Any thread.
    virtual void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) = 0;
    // True while the stream drops every frame for want of a time line: SetTimeShift has
    // given it none, or cleared it. A consumer (the encoder's Start, say) refuses such a
    // stream: it would record nothing. False, as by default, for a stream whose frames keep
    // times of their own (CaptureStreamSimple). Any thread.
    virtual bool NeedsTimeShift() { return false; }

protected:
    ~ICaptureStream() override = default;
};

}  // namespace Quolin::Grabix
