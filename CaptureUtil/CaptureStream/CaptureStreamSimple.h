#pragma once
// CaptureStreamSimple: a plain framework stream seen as a capture stream.
//
// Where a stream does not come from a splitter (a filter's output, say), this wrapper gives it
// the ICaptureStream interface without a queue, a thread or a time line of its own: every
// stream operation is passed straight to the wrapped stream, on the caller's thread.
//
//   auto stream = CaptureStreamSimple<IStreamVideo>::Create(filterOutput);
//   stream->SetTimeShift(timeShift);   // ignored: the frames keep the wrapped stream's times
//   while (auto frame = stream->GetData()) ...
//
// Observers may subscribe, but this class never notifies them. Over a null stream it answers
// as a stream that has ended: GetData and GetFormatCodec null, IsTerminated true, GetDuration
// and GetPosition 0; the other operations do nothing.
//
// Threads: no lock of its own; the wrapped stream's rules apply unchanged.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureStream.h"
#include "platform/foundation/Visibility.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

template <class T>
class CaptureStreamSimple : public ICaptureStream<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // A new wrapper holding a reference to stream (which may be null).
    QUOLIN_EXPORT static boost::intrusive_ptr<CaptureStreamSimple<T>> Create(const boost::intrusive_ptr<T>& stream);

    explicit CaptureStreamSimple(const boost::intrusive_ptr<T>& stream);
    CaptureStreamSimple(const CaptureStreamSimple&) = delete;
    CaptureStreamSimple& operator=(const CaptureStreamSimple&) = delete;

    // ICaptureStream: does nothing.
    void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) override;

    // T
    boost::intrusive_ptr<D> GetData() override;
    boost::intrusive_ptr<F> GetFormatCodec() override;

    // IStream
    void StreamOp0(long long value) override;
    Core::Property StreamOp1() override;
    long long GetDuration() override;
    long long GetPosition() override;
    boost::intrusive_ptr<Proc::IData> GetDataBase() override;
    void StreamOp5(long long value, boost::intrusive_ptr<Core::IRefCountable> object) override;
    void StreamOp6() override;
    bool StreamOp7() override;
    Core::Property StreamOp9() override;
    void Terminate() override;
    bool IsTerminated() override;
    void StreamOp12() override;
    void StreamOp13(long long value) override;

protected:
    ~CaptureStreamSimple() override = default;

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<T> wrapped;
};

extern template class CaptureStreamSimple<Proc::IStreamAudio>;
extern template class CaptureStreamSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
