#include "CaptureUtil/StreamSplitter/StreamSplitter.h"

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"

namespace Quolin::Grabix {

template <class T>
boost::intrusive_ptr<IStreamProviderSplitter<T>> StreamSplitter<T>::Create()
{
    return new StreamSplitter<T>();
}

template <class T>
StreamSplitter<T>::~StreamSplitter()
{
    Stop();
}

template <class T>
boost::intrusive_ptr<ICaptureStream<T>> StreamSplitter<T>::CreateStream(const std::string& name,
                                                                          ICaptureStreamObserver<D>* observer)
{
    // Declared before the lock: should subscribing the observer throw, the new stream leaves
    // the splitter (waiting for deliveries, which may be calling CreateStream) unlocked.
    boost::intrusive_ptr<ICaptureStream<T>> stream;
    std::lock_guard<std::mutex> lock(creationMutex);
    if (stopped) return nullptr;
    const boost::intrusive_ptr<IStreamSplitterObservable<T>> observable(this);
    stream.reset(new CaptureStreamBase<T>(observable, formatCodec, name));
    stream->Subscribe(observer);
    return stream;
}

template <class T>
void StreamSplitter<T>::PushFrame(const boost::intrusive_ptr<const D>& frame)
{
    this->Notify(&IStreamSplitterObserver<T>::OnFrame, frame);
}

template <class T>
void StreamSplitter<T>::SkipFrame(const boost::intrusive_ptr<const D>& frame)
{
    this->Notify(&IStreamSplitterObserver<T>::OnFrameSkipped, frame);
}

template <class T>
void StreamSplitter<T>::ReportDecodingError()
{
    this->Notify(&IStreamSplitterObserver<T>::OnDecodingError);
}

template <class T>
void StreamSplitter<T>::SetFormatCodec(const boost::intrusive_ptr<F>& newFormatCodec)
{
    formatCodec = newFormatCodec;
}

template <class T>
void StreamSplitter<T>::Stop()
{
    {
        std::lock_guard<std::mutex> lock(creationMutex);
        stopped = true;
    }
    // Notified without creationMutex: a delivery under way (which this one waits for) may have
    // a stream's observer call CreateStream, so holding creationMutex here would invert that
    // order. Nothing is lost by it: a stream made before stopped was set is already
    // subscribed, so this delivery's snapshot of the list, taken later, has it.
    this->Notify(&IStreamSplitterObserver<T>::OnStopped);
}

template class StreamSplitter<Proc::IStreamAudio>;
template class StreamSplitter<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
