/*
 * Builds the wrapper and ignores time shifts; the stream operations themselves come from the
 * forwarding base.
 */
#include "CaptureUtil/CaptureStream/CaptureStreamSimple.h"

namespace Quolin::Grabix {

template <class T>
boost::intrusive_ptr<CaptureStreamSimple<T>> CaptureStreamSimple<T>::Create(const boost::intrusive_ptr<T>& stream)
{
    return new CaptureStreamSimple<T>(stream);
}

template <class T>
CaptureStreamSimple<T>::CaptureStreamSimple(const boost::intrusive_ptr<T>& stream)
    : Proc::ForwardingStream<T, ICaptureStream<T>>(stream)
{
}

template <class T>
void CaptureStreamSimple<T>::SetTimeShift(const boost::intrusive_ptr<TimeShift>&)
{
}

// The member bodies are visible only here, so a further T needs its own instantiation line.
template class CaptureStreamSimple<Proc::IStreamAudio>;
template class CaptureStreamSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
