#pragma once
// StreamSplitter: one producer's frames to any number of capture streams.
//
// The producer makes a splitter, feeds it on its own thread and hands the same object out as
// an IStreamProvider; each consumer asks for a capture stream of its own (a queued
// CaptureStreamBase with its own time line, queue and observers) and reads it on its own
// thread. The splitter keeps no frames: every frame, skip report, decoding-error report and
// the final stop reaches each subscribed stream synchronously, on the producer's thread.
//
//   auto splitter = StreamSplitter<IStreamAudio>::Create();
//   splitter->SetFormatCodec(format);                   // before handing the provider out
//   provider = splitter;                                // consumers: provider->CreateStream(...)
//   splitter->PushFrame(frame);                         // producer's thread
//   splitter->Stop();                                   // every stream terminates
//
// Threads:
// - PushFrame, SkipFrame, ReportDecodingError: the producer's thread. When PushFrame returns,
//   every stream has queued or dropped its copy of the frame. Deliveries never overlap.
// - CreateStream and Stop: any thread; CreateStream also from inside a stream observer's
//   notification (OnFirstFrame, OnFrameSkipped) on the producer's thread. A stream is either
//   made before a Stop (and is terminated by it) or not at all; a stream made inside a
//   delivery receives the deliveries that begin after it, not the one under way.
// - SetFormatCodec: not concurrently with CreateStream.
// - A capture stream keeps its splitter alive; the splitter holds its streams only as
//   observers. A stream leaving the splitter (in its destructor) waits until no delivery still
//   has it ahead (the observer list gives that), so once it has left, no delivery reaches it.
// - Lock order: a delivery (which another thread's delivery of the same list waits for, as
//   for a lock), a stream's queue mutex and the stream's own list, then creationMutex, then
//   the list mutexes of the splitter and of the new stream. Stop holds creationMutex only to
//   mark the splitter stopped, not while it notifies.

#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IStreamProvider.h"
#include "platform/foundation/Visibility.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

template <class T>
class StreamSplitter : public virtual IStreamProviderSplitter<T>, private virtual IStreamSplitterObservable<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // A running splitter without a format.
    QUOLIN_EXPORT static boost::intrusive_ptr<IStreamProviderSplitter<T>> Create();

    StreamSplitter(const StreamSplitter&) = delete;
    StreamSplitter& operator=(const StreamSplitter&) = delete;

    // IStreamProvider: a new queued stream named name with observer subscribed (null: none),
    // carrying the format set so far; null once stopped.
    boost::intrusive_ptr<ICaptureStream<T>> CreateStream(const std::string& name,
                                                         ICaptureStreamObserver<D>* observer) override;
    bool IsSynthetic() override { return false; }

    // IStreamSplitter
    void PushFrame(const boost::intrusive_ptr<const D>& frame) override;
    void SkipFrame(const boost::intrusive_ptr<const D>& frame) override;
    void ReportDecodingError() override;
    // Reaches streams made from now on, not those made before.
    void SetFormatCodec(const boost::intrusive_ptr<F>& formatCodec) override;
    // Terminates every stream; CreateStream gives null from now on. Each call notifies again.
    // A CreateStream on another thread may already give null while this is still notifying.
    void Stop() override;

private:
    StreamSplitter() = default;
    // Stops first, so a stream still subscribed is terminated.
    ~StreamSplitter() override;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    boost::intrusive_ptr<F> formatCodec;
    std::mutex creationMutex;
    bool stopped = false;  // guarded by creationMutex
};

extern template class StreamSplitter<Proc::IStreamAudio>;
extern template class StreamSplitter<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
