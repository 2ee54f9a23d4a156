#pragma once
// StreamSplitterSimple: the provider and splitter interfaces over one capture stream that
// already exists and is fed elsewhere.
//
// Every consumer that asks it for a stream gets that same stream; the producer side has
// nothing to feed, except Stop, which terminates the stream.
//
//   auto splitter = StreamSplitterSimple<IStreamAudio>::Create(existingStream);
//   auto stream = splitter->CreateStream("encoder", nullptr);   // existingStream itself
//   splitter->Stop();                                           // existingStream->Terminate()
//
// Over a null stream CreateStream gives null and Stop does nothing. Releasing the splitter
// does not terminate the stream.
//
// Threads: no lock of its own; any thread. The wrapped stream's rules apply.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureStream.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/Visibility.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

template <class T>
class StreamSplitterSimple : public virtual IStreamProviderSplitter<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // A splitter over stream, holding a reference to it.
    QUOLIN_EXPORT static boost::intrusive_ptr<IStreamProviderSplitter<T>> Create(
        const boost::intrusive_ptr<ICaptureStream<T>>& stream);

    StreamSplitterSimple(const StreamSplitterSimple&) = delete;
    StreamSplitterSimple& operator=(const StreamSplitterSimple&) = delete;

    // IStreamProvider: the wrapped stream, whatever name and observer (which is not
    // subscribed).
    boost::intrusive_ptr<ICaptureStream<T>> CreateStream(const std::string& name,
                                                         ICaptureStreamObserver<D>* observer) override;
    bool IsSynthetic() override { return false; }

    // IStreamSplitter: only Stop has an effect; each call terminates the stream again.
    void PushFrame(const boost::intrusive_ptr<const D>&) override {}
    void SkipFrame(const boost::intrusive_ptr<const D>&) override {}
    void ReportDecodingError() override {}
    void SetFormatCodec(const boost::intrusive_ptr<F>&) override {}
    void Stop() override;

private:
    explicit StreamSplitterSimple(const boost::intrusive_ptr<ICaptureStream<T>>& stream);
    ~StreamSplitterSimple() override = default;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<ICaptureStream<T>> wrapped;
};

extern template class StreamSplitterSimple<Proc::IStreamAudio>;
extern template class StreamSplitterSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
