#pragma once
// CaptureStreamSimple: a plain framework stream seen as a capture stream.
//
// Where a stream does not come from a splitter (a filter's output, say), this wrapper gives it
// the ICaptureStream interface without a queue, a thread or a time line of its own: every
// stream operation is passed straight to the wrapped stream, on the caller's thread
// (Proc::ForwardingStream).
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

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureStream.h"
#include "platform/foundation/Visibility.h"
#include "platform/media/ForwardingStream.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

template <class T>
class CaptureStreamSimple : public Proc::ForwardingStream<T, ICaptureStream<T>> {
public:
    // A new wrapper holding a reference to stream (which may be null).
    QUOLIN_EXPORT static boost::intrusive_ptr<CaptureStreamSimple<T>> Create(const boost::intrusive_ptr<T>& stream);

    // What Create makes; hold the new object in an intrusive_ptr at once.
    QUOLIN_EXPORT explicit CaptureStreamSimple(const boost::intrusive_ptr<T>& stream);

    // ICaptureStream: does nothing.
    QUOLIN_EXPORT void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) override;

protected:
    ~CaptureStreamSimple() override = default;
};

extern template class CaptureStreamSimple<Proc::IStreamAudio>;
extern template class CaptureStreamSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
