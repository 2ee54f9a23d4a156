#pragma once
// The interfaces of stream splitting.
//
// A producer makes a splitter (StreamSplitter<T>::Create), feeds it through IStreamSplitter
// on its own thread, and hands the same object out as IStreamProvider; every consumer asks
// the provider for a capture stream of its own and reads it on its own thread.
//
//   auto splitter = StreamSplitter<IStreamAudio>::Create();
//   splitter->SetFormatCodec(format);
//   auto stream = splitter->CreateStream("encoder", nullptr);   // consumer side
//   splitter->PushFrame(frame);                                 // producer side
//   splitter->Stop();                                           // the stream terminates

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "interfaces/ICaptureStream.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

// Gives consumers capture streams.
template <class T>
class QUOLIN_INTERFACE IStreamProvider : public virtual Core::IRefCountable {
public:
    using D = typename T::DataType;

    // A new capture stream with observer subscribed to it (null: none), or null when no
    // stream can be given. May be called from any thread.
    virtual boost::intrusive_ptr<ICaptureStream<T>> CreateStream(const std::string& name,
                                                                 ICaptureStreamObserver<D>* observer) = 0;
    // True for a provider whose pictures are drawn from other media, not captured.
    virtual bool IsSynthetic() = 0;

protected:
    ~IStreamProvider() override = default;
};

// The producer side. Called from one producer thread at a time.
template <class T>
class QUOLIN_INTERFACE IStreamSplitter : public virtual Core::IRefCountable {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // A frame, stamped with the up-time (Core::GetUpTime) at which it was captured: every
    // stream has queued or dropped its copy when this returns.
    virtual void PushFrame(const boost::intrusive_ptr<const D>& frame) = 0;
    // The producer reports a frame that it dropped.
    virtual void SkipFrame(const boost::intrusive_ptr<const D>& frame) = 0;
    // The producer could not decode what the device gave; the streams log it.
    virtual void ReportDecodingError() = 0;
    // The format of the frames; streams made later carry it.
    virtual void SetFormatCodec(const boost::intrusive_ptr<F>& formatCodec) = 0;
    // Ends every stream made so far; no stream is made afterwards.
    virtual void Stop() = 0;

protected:
    ~IStreamSplitter() override = default;
};

// What the splitter factories return: the producer keeps the splitter side and hands the
// same object out as a provider.
template <class T>
class QUOLIN_INTERFACE IStreamProviderSplitter : public virtual IStreamProvider<T>, public virtual IStreamSplitter<T> {
protected:
    ~IStreamProviderSplitter() override = default;
};

// What a splitter tells each of its capture streams, on the producer's thread.
template <class T>
class QUOLIN_INTERFACE IStreamSplitterObserver {
public:
    using D = typename T::DataType;

    virtual ~IStreamSplitterObserver() = default;
    // PushFrame's frame.
    virtual void OnFrame(const boost::intrusive_ptr<const D>& frame) = 0;
    // SkipFrame's frame.
    virtual void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) = 0;
    // ReportDecodingError.
    virtual void OnDecodingError() = 0;
    // Stop: the stream ends.
    virtual void OnStopped() = 0;
};

// The side of a splitter its capture streams subscribe to.
template <class T>
class QUOLIN_INTERFACE IStreamSplitterObservable
    : public virtual Core::IRefCountable,
      public virtual Core::EventHandlerList<IStreamSplitterObserver<T>, Core::SyncExecutePolicy> {
protected:
    ~IStreamSplitterObservable() override = default;
};

}  // namespace Quolin::Grabix
