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
// A stream that a splitter made calls both on the producer's thread, inside a delivery of
// that splitter. From there an observer may make further streams of the same splitter
// (CreateStream); a stream so made receives the frames pushed after it was made.
// OnFrameSkipped for a frame evicted from the full queue comes with the stream's queue lock
// held: it must not call GetData or SetTimeShift of the same stream.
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

protected:
    ~ICaptureStream() override = default;
};

}  // namespace Quolin::Grabix
