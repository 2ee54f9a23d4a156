#pragma once
// ForwardingStream: a stream that passes every stream operation on to another stream, as the
// base of a wrapper that changes only some of them (one that counts the frames read, ends a
// recording at its length, or only adds an interface).
//
//   template <class T>
//   class Counted final : public ForwardingStream<T> {
//   public:
//       explicit Counted(boost::intrusive_ptr<T> stream) : ForwardingStream<T>(std::move(stream)) {}
//       boost::intrusive_ptr<typename T::DataType> GetData() override { ++read; return ForwardingStream<T>::GetData(); }
//       boost::intrusive_ptr<Proc::IData> GetDataBase() override { return GetData(); }
//   };
//
// T is IStreamAudio or IStreamVideo; Base is the interface the wrapper is seen as: T itself,
// or one derived from it (ICaptureStream<T>). The wrapper is a concrete class: this base
// holds its reference count (the first field) and its reference to the wrapped stream.
//
// Forwarding is a plain call on the caller's thread: no lock, no check, no argument or
// result changed; the object StreamOp5 takes by value is passed on as a further reference
// for the call. GetDataBase is forwarded too, as the wrapped stream's own: a wrapper that
// changes GetData overrides GetDataBase to call it. GetFormatCodecBase stays T's, which
// answers GetFormatCodec. Over a null stream every operation answers as a stream that has
// ended: GetData, GetDataBase and GetFormatCodec null, IsTerminated true, GetDuration and
// GetPosition 0, the properties empty; the others do nothing.
//
// Threads: none of its own; the wrapped stream's rules apply unchanged. SetWrapped is for
// the wrapper's own setting up and going, before and after any reader.

#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"
#include "platform/media/IStream.h"

namespace Quolin::Proc {

template <class T, class Base = T>
class ForwardingStream : public Base {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    ForwardingStream(const ForwardingStream&) = delete;
    ForwardingStream& operator=(const ForwardingStream&) = delete;

    // T
    boost::intrusive_ptr<D> GetData() override { return wrapped ? wrapped->GetData() : nullptr; }
    boost::intrusive_ptr<F> GetFormatCodec() override { return wrapped ? wrapped->GetFormatCodec() : nullptr; }

    // IStream
    void StreamOp0(long long value) override
    {
        if (wrapped) wrapped->StreamOp0(value);
    }
    Core::Property StreamOp1() override { return wrapped ? wrapped->StreamOp1() : Core::Property(std::string()); }
    long long GetDuration() override { return wrapped ? wrapped->GetDuration() : 0; }
    long long GetPosition() override { return wrapped ? wrapped->GetPosition() : 0; }
    boost::intrusive_ptr<IData> GetDataBase() override { return wrapped ? wrapped->GetDataBase() : nullptr; }
    void StreamOp5(long long value, boost::intrusive_ptr<Core::IRefCountable> object) override
    {
        if (wrapped) wrapped->StreamOp5(value, object);
    }
    void StreamOp6() override
    {
        if (wrapped) wrapped->StreamOp6();
    }
    bool StreamOp7() override { return wrapped ? wrapped->StreamOp7() : false; }
    Core::Property StreamOp9() override { return wrapped ? wrapped->StreamOp9() : Core::Property(std::string()); }
    void Terminate() override
    {
        if (wrapped) wrapped->Terminate();
    }
    bool IsTerminated() override { return wrapped ? wrapped->IsTerminated() : true; }
    void StreamOp12() override
    {
        if (wrapped) wrapped->StreamOp12();
    }
    void StreamOp13(long long value) override
    {
        if (wrapped) wrapped->StreamOp13(value);
    }

protected:
    // A wrapper holding a reference to stream (which may be null).
    explicit ForwardingStream(boost::intrusive_ptr<T> stream = nullptr) : wrapped(std::move(stream)) {}
    ~ForwardingStream() override = default;

    const boost::intrusive_ptr<T>& Wrapped() const { return wrapped; }
    // Replaces the wrapped stream: while nobody reads, as the overview says.
    void SetWrapped(boost::intrusive_ptr<T> stream) { wrapped = std::move(stream); }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    boost::intrusive_ptr<T> wrapped;
};

}  // namespace Quolin::Proc
