#pragma once
// CaptureStreamBase: the capture stream a StreamSplitter makes for each consumer.
//
// It stands between two threads. On the producer's thread the splitter hands it every frame
// (OnFrame); the stream takes a shallow copy, moves the copy onto its own time line with the
// consumer's TimeShift and appends it to a bounded queue, dropping the oldest frame (reported
// as skipped) when the queue is full, so the producer never waits for a slow consumer. On the
// consumer's thread GetData takes the oldest frame, waiting at most READ_TIMEOUT for one; when
// none comes, the stream falls back for good to filler frames (silence, or a black picture)
// that continue the consumer's time line.
//
//   auto stream = splitter->CreateStream("encoder", &observer);   // subscribes to the splitter
//   stream->SetTimeShift(timeShift);   // until then every frame is dropped
//   while (auto frame = stream->GetData()) encode(frame);   // null once terminated
//
// Only StreamSplitter constructs it; consumers see it as ICaptureStream<T>.
//
// Threads:
// - OnFrame, OnFrameSkipped, OnDecodingError and OnStopped run on the producer's thread, one
//   at a time (the splitter serialises its deliveries).
// - GetData, GetPosition run on the consumer's thread; SetTimeShift, Terminate, IsTerminated
//   and Subscribe/Unsubscribe on any thread.
// - The observers' OnFrameSkipped for a frame evicted from the full queue is called on the
//   producer's thread with queueMutex held: it must not call GetData or SetTimeShift of the
//   same stream. OnFirstFrame is called after queueMutex is released.
// - Going: the last release leaves the splitter, which waits until no delivery of another
//   thread still has this stream ahead of it, then pauses 200 ms. Do not drop the last
//   reference to a stream from inside a notification of the same splitter on the producer's
//   thread: that delivery does not wait for itself and may still call the stream.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureStream.h"
#include "interfaces/IStreamProvider.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

// What differs between the audio and the video stream.
template <class T>
struct CaptureStreamTraits;

template <>
struct CaptureStreamTraits<Proc::IStreamAudio> {
    static constexpr std::size_t MAX_QUEUED_FRAMES = 200;
    static constexpr long long READ_TIMEOUT = 4'000'000;  // microseconds
};

template <>
struct CaptureStreamTraits<Proc::IStreamVideo> {
    static constexpr std::size_t MAX_QUEUED_FRAMES = 20;
    static constexpr long long READ_TIMEOUT = 5'000'000;  // microseconds
};

template <class T>
class CaptureStreamBase : public virtual ICaptureStream<T>, private virtual IStreamSplitterObserver<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    static constexpr std::size_t MAX_QUEUED_FRAMES = CaptureStreamTraits<T>::MAX_QUEUED_FRAMES;
    static constexpr long long READ_TIMEOUT = CaptureStreamTraits<T>::READ_TIMEOUT;
    // Length of each filler frame once the stream has fallen back to fillers.
    static constexpr long long FILLER_DURATION = 30'000;
    // What GetDuration answers: 30 days, a stream without a known end.
    static constexpr long long STREAM_DURATION = 2'592'000'000'000LL;

    // Subscribes the new stream to splitter as its last step. formatCodec may be null; the
    // stream then cannot make filler frames.
    CaptureStreamBase(const boost::intrusive_ptr<IStreamSplitterObservable<T>>& splitter,
                      const boost::intrusive_ptr<F>& formatCodec, const std::string& name);

    CaptureStreamBase(const CaptureStreamBase&) = delete;
    CaptureStreamBase& operator=(const CaptureStreamBase&) = delete;

    // ICaptureStream
    void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) override;

    // T: the next frame on this stream's time line; null once terminated (also with frames
    // still queued), and null instead of a filler when there is no time shift or no format
    // to make one from.
    boost::intrusive_ptr<D> GetData() override;
    boost::intrusive_ptr<F> GetFormatCodec() override { return formatCodec; }

    // IStream
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(std::string()); }
    long long GetDuration() override { return STREAM_DURATION; }
    // End time of the last frame GetData handed out; 0 before the first.
    long long GetPosition() override { return position.load(); }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Core::Property StreamOp9() override { return Core::Property(std::string()); }
    // Final: frames are dropped from now on and a reader waiting in GetData returns null.
    // Takes no lock, so an observer may call it from inside a notification.
    void Terminate() override;
    bool IsTerminated() override { return terminated.load(); }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

    // For diagnostics and tests: frames queued since creation (accepted), and those waiting
    // to be read now. accepted equals the frames read plus those evicted and reported as
    // skipped plus queued.
    struct QueueCounts {
        long long accepted = 0;
        std::size_t queued = 0;
    };
    QueueCounts GetQueueCounts();

protected:
    // Leaves the splitter, then waits 200 ms before the fields go.
    ~CaptureStreamBase() override;

private:
    // IStreamSplitterObserver: called by the splitter on the producer's thread.
    void OnFrame(const boost::intrusive_ptr<const D>& frame) override;
    void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) override;
    void OnDecodingError() override;
    void OnStopped() override { Terminate(); }

    // A silent or black frame at time lasting duration; null (logged once) when formatCodec
    // cannot describe one. Called with queueMutex held.
    boost::intrusive_ptr<D> MakeFiller(long long time, long long duration);

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<IStreamSplitterObservable<T>> splitter;
    const boost::intrusive_ptr<F> formatCodec;
    const std::string name;  // first item of every log line; passed to every time-shift call
    bool fillerMode = false;               // guarded by queueMutex; once set it stays set
    std::atomic<bool> terminated{false};
    std::atomic<long long> position{0};
    bool firstFrame = true;                // producer's thread only
    bool fillerFailureLogged = false;      // guarded by queueMutex
    long long acceptedFrames = 0;          // guarded by queueMutex
    std::mutex queueMutex;
    std::condition_variable frameAvailable;  // used with queueMutex
    boost::intrusive_ptr<TimeShift> timeShift;              // guarded by queueMutex
    // Oldest first; its capacity is the bound, so appending never allocates.
    boost::circular_buffer<boost::intrusive_ptr<D>> frames;  // guarded by queueMutex
};

extern template class CaptureStreamBase<Proc::IStreamAudio>;
extern template class CaptureStreamBase<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
