/*
 * Hands one existing capture stream to whoever asks, so an interface meant for splitting a stream
 * works without copying or queuing frames.
 */
#include "CaptureUtil/StreamSplitter/StreamSplitterSimple.h"

namespace Quolin::Grabix {

template <class T>
boost::intrusive_ptr<IStreamProviderSplitter<T>> StreamSplitterSimple<T>::Create(
    const boost::intrusive_ptr<ICaptureStream<T>>& stream)
{
    return new StreamSplitterSimple<T>(stream);
}

template <class T>
StreamSplitterSimple<T>::StreamSplitterSimple(const boost::intrusive_ptr<ICaptureStream<T>>& stream) : wrapped(stream)
{
}

template <class T>
boost::intrusive_ptr<ICaptureStream<T>> StreamSplitterSimple<T>::CreateStream(const std::string&,
                                                                                ICaptureStreamObserver<D>*)
{
    return wrapped;
}

template <class T>
void StreamSplitterSimple<T>::Stop()
{
    if (wrapped) wrapped->Terminate();
}

// The member definitions live in this source file, so these two instantiations are what the
// header's extern template declarations link against; another stream type needs its own line in
// both places.
template class StreamSplitterSimple<Proc::IStreamAudio>;
template class StreamSplitterSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
