#pragma once
// CaptureStreamBase: the capture stream a StreamSplitter makes for each consumer.
//
// It stands between two threads. On the producer's thread the splitter hands it every frame
// (OnFrame); the stream takes a shallow copy (FrameCopy.h), moves the copy onto its own time
// line with the consumer's TimeShift and appends it to a bounded queue, dropping the oldest
// frame (reported as skipped) when the queue is full, so the producer never waits for a slow
// consumer. The copy it evicts becomes the next one, unless somebody else kept it. On the
// consumer's thread GetData hands out the queued frames as one unbroken line, and makes up
// filler frames (silence, or a black picture) for the time the source is silent.
//
//   auto stream = splitter->CreateStream("encoder", &observer);   // subscribes to the splitter
//   stream->SetTimeShift(timeShift);   // joins the line; until then every frame is dropped
//   while (auto frame = stream->GetData()) encode(frame);   // null once terminated
//
// Only StreamSplitter constructs it; consumers see it as ICaptureStream<T>.
//
// A frame's time at each point:
// - From the producer: the up-time at which it was captured, as the producer has it: stamps
//   may jitter, and a device's clock drift. The sound goes out by its samples all the same,
//   and every picture whose time rises keeps its place (LinePlacement.h).
// - Queued: its time on the line (TimeShift::Map), which may lie before 0 for a frame that
//   reaches over the line's start. A line with one member starts with its first frame; one
//   with several waits for the first frame of each, START_WAIT at the most (TimeShift.h), and
//   meanwhile the frames wait in the queue with the producer's up-time, to be put on the line
//   with the next frame once it starts (or at once, should the queue fill first). Frames
//   that end before the start, or fall inside a pause, are dropped.
// - Around a pause: a frame that reaches into or out of one keeps its part on the line
//   (TimeShift::OnLine), also one queued before the pause began: sound cut to the sample, a
//   picture shortened to the pause's start or moved to its end, when at least half of it is
//   left (else it belongs to the pause). So the sound before and after a pause meets without
//   a hole, and neither a frame the pause took nor one the producer reports skipped inside it
//   is reported skipped.
// - From GetData: on the line, from the position (the end of the frame handed out last) on,
//   as one unbroken line: LinePlacement.h says what each frame becomes there (as it is, moved,
//   cut, dropped, after silence put into a hole). Fillers are marked (IData::IsFiller); real
//   frames keep the producer's own AVFrame::pts, fillers have none (AV_NOPTS_VALUE).
//
// GetData, step by step:
// - Until the line has started, a read waits for it, at most READ_TIMEOUT: then it starts the
//   line without the streams that have delivered nothing (TimeShift::StartNow).
// - A real frame queued is handed out at once, as above.
// - With the queue empty it waits for one, at most READ_TIMEOUT of the line's time (a
//   paused line does not count). When none comes, the stream says so once per silence
//   ("Stream without original data") and hands out one filler for the whole wait at the
//   position (READ_TIMEOUT worth: 200000 samples at 48 kHz, or one picture of 5 s).
// - While the source stays silent, fillers of FILLER_DURATION (pictures: one frame period,
//   when the format tells the rate) follow from the position, each once the line has reached
//   its end: no faster than the line's clock, and none while the line is paused. The wait for
//   each ends early when a real frame comes.
// - The first real frame after fillers ends the silence, put on the line after them.
//   Without a time shift the line's clock is the up-time since the first read.
//
// Threads:
// - OnFrame, OnFrameSkipped, OnDecodingError and OnStopped run on the producer's thread, one
//   at a time (the splitter serialises its deliveries).
// - GetData, GetPosition run on the consumer's thread; SetTimeShift, Terminate, IsTerminated
//   and Subscribe/Unsubscribe on any thread.
// - The observers' OnFrameSkipped for a frame evicted from the full queue is called on the
//   producer's thread with queueMutex held: it must not call GetData or SetTimeShift of the
//   same stream. A frame GetData drops (nothing of it left after the position, or from
//   before the line's start) is reported on the consumer's thread, with no lock held, before
//   GetData returns. OnFirstFrame is called on the producer's thread after queueMutex is
//   released, with the first frame that got its time on the line, as soon as it got it (with
//   the producer's next frame where the line waited for another stream): reading need not
//   have begun.
// - Going: the last release leaves the splitter, which waits until no delivery of another
//   thread still has this stream ahead of it, then pauses 200 ms. The last reference dropped
//   inside this stream's own OnFirstFrame lets it go when that report is over (on the
//   producer's thread, which then pauses). Do not drop the last reference to a stream from
//   inside any other notification of the same splitter on the producer's thread (another
//   stream's OnFirstFrame, an OnFrameSkipped): that delivery does not wait for itself and may
//   still call the stream.
// - Lock order: queueMutex, then the TimeShift's own (it calls nothing back).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/CaptureStream/CaptureStreamBase/FillerFrames.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/FrameCopy.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/LinePlacement.h"
#include "CaptureUtil/Common/IncomingCalls.h"
#include "interfaces/ICaptureStream.h"
#include "interfaces/IStreamProvider.h"
#include "platform/capture/Constant.h"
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
    // Length of each sound filler after the first of a silence.
    static constexpr long long FILLER_DURATION = 30'000;
    // What GetDuration answers: 30 days, a stream without a known end.
    static constexpr long long STREAM_DURATION = 2'592'000'000'000LL;

    // Subscribes the new stream to splitter as its last step. formatCodec may be null; the
    // stream then cannot make filler frames.
    CaptureStreamBase(const boost::intrusive_ptr<IStreamSplitterObservable<T>>& splitter,
                      const boost::intrusive_ptr<F>& formatCodec, const std::string& name);

    CaptureStreamBase(const CaptureStreamBase&) = delete;
    CaptureStreamBase& operator=(const CaptureStreamBase&) = delete;

    // ICaptureStream: the stream leaves its old line and joins timeShift's (null: none), whose
    // start then waits for this stream's first frame too. Frames queued meanwhile keep their
    // times; the position goes on where it was.
    void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) override;
    // Until SetTimeShift gives the stream a line. Takes no lock.
    bool NeedsTimeShift() override { return !onLine.load(); }

    // T: the next frame on this stream's time line, as the overview says; null once
    // terminated (also with frames still queued), and null instead of a filler when there is
    // no time shift at the first time-out, or no format to make one from. Throws
    // std::logic_error, and changes nothing, when another thread is inside GetData of the
    // same stream: each consumer reads a stream of its own.
    boost::intrusive_ptr<D> GetData() override;
    boost::intrusive_ptr<F> GetFormatCodec() override { return formatCodec; }

    // IStream
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(std::string()); }
    long long GetDuration() override { return STREAM_DURATION; }
    // End time of the last frame GetData handed out; 0 before the first.
    long long GetPosition() override { return position.load(std::memory_order_acquire); }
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
    // to be read now. accepted equals the real frames read (cut ones too, and each piece of
    // sound a pause cut in two) plus those reported skipped (evicted, or dropped by GetData)
    // plus queued; what a pause took after it was queued is taken off again.
    struct QueueCounts {
        long long accepted = 0;
        std::size_t queued = 0;
    };
    QueueCounts GetQueueCounts();

protected:
    // Leaves the splitter and the line, then waits 200 ms before the fields go.
    ~CaptureStreamBase() override;

private:
    // IStreamSplitterObserver: called by the splitter on the producer's thread.
    void OnFrame(const boost::intrusive_ptr<const D>& frame) override;
    // A frame the producer dropped; not reported when it falls inside a pause of the line.
    void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) override;
    void OnDecodingError() override;
    void OnStopped() override { Terminate(); }

    static constexpr bool IS_VIDEO = std::is_same_v<T, Proc::IStreamVideo>;

    using Copy = FrameCopy<D>;
    using Placement = LinePlacement<D>;
    struct Queued {
        boost::intrusive_ptr<D> frame;
        Copy* copy;        // frame itself when it is a copy this stream may reuse, else null
        bool placed;       // false: still stamped with the up-time, waiting for the line's start
        long long upTime;  // where it begins in up-time, for a pause that begins after it came
    };
    using Dropped = std::vector<boost::intrusive_ptr<const D>>;

    // Offers frame, [time, end) in up-time, to the line that has not started, and starts it
    // when the queue is full; gives the frame's first stretch on the line after that. Called
    // with queueMutex held.
    TimeShift::Stretch Offer(const D& frame, long long time, long long end);
    // Queues what of frame, [time, end) in up-time, lies on the line from part on: the parts
    // around pauses, nothing of what ends before the line's start. Called with queueMutex held.
    void EnqueueParts(const boost::intrusive_ptr<const D>& frame, long long time, long long end, TimeShift::Stretch part);
    // OnFirstFrame, on the producer's thread after queueMutex is released: the last reference
    // to the stream may go inside it, and nothing of the stream is touched after that.
    void ReportFirstFrame(const boost::intrusive_ptr<const D>& first);
    // Tells the observers of a frame this stream dropped.
    void ReportSkipped(const boost::intrusive_ptr<const D>& frame);
    // Appends piece, which begins at upTime, to the queue, evicting (and reporting) the oldest
    // frames beyond the bound; placed: its time is on the line. Called with queueMutex held.
    void Enqueue(boost::intrusive_ptr<D> piece, bool placed, long long upTime);
    // The same with a shallow copy of the whole frame at time (duration: the frame's own),
    // made from the copy evicted for it when nobody else holds that one.
    void EnqueueCopy(const boost::intrusive_ptr<const D>& frame, long long time, long long duration, bool placed,
                     long long upTime);
    // Evicts (and reports) the oldest frames until one more fits; gives an evicted copy that
    // nobody else holds, or null. Called with queueMutex held.
    boost::intrusive_ptr<Copy> MakeRoom();
    // Appends what MakeRoom made room for. Called with queueMutex held.
    void Append(Queued queued);
    // The trace of a frame that got its time on the line, once verbose logging asks for it.
    // Called with queueMutex held.
    void LogSet(const D& frame) const;
    // Cuts a queued frame that reaches into a pause that began after it came; false when
    // nothing of it is left (it belongs to the pause). Called with queueMutex held.
    bool CutAtPause(Queued& queued);
    // The rate the format tells for pictures; 0 for sound or when unknown.
    Core::Rational FrameRate() const;
    // The loop of GetData, with queueMutex held (released while waiting). Frames it drops go
    // into dropped, for the skip reports after the lock.
    boost::intrusive_ptr<D> NextFrame(std::unique_lock<std::mutex>& lock, Dropped& dropped);
    // The next frame to hand out from the queue, or null: the queue is empty or its oldest
    // frame waits for the line's start. Called with queueMutex held.
    boost::intrusive_ptr<D> TakeQueued(Dropped& dropped);
    // Puts the frames that wait for the line's start on it, once it has started; those it has
    // no place for (before its start, inside a pause) go unrecorded. Called with queueMutex held.
    void PlaceQueued();
    // How long each filler after the first of a silence lasts: FILLER_DURATION, or for pictures
    // one frame period when the format tells the rate.
    long long FillerLength() const;
    // upTime on this stream's line: NO_VALUE or TimeShift::PENDING while the line does not run.
    long long LineAt(long long upTime) const;
    // A silent or black frame at time lasting duration; null (logged once) when formatCodec
    // cannot describe one. Called with queueMutex held.
    boost::intrusive_ptr<D> MakeFiller(long long time, long long duration);
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED_WITH_CALLS(refCount, calls)

    IncomingCalls calls;  // the OnFirstFrame report, which may drop the last reference

    const boost::intrusive_ptr<IStreamSplitterObservable<T>> splitter;
    const boost::intrusive_ptr<F> formatCodec;
    const std::string name;  // first item of every log line; passed to every time-shift call
    // What the producer's every frame touches, side by side.
    std::atomic<bool> terminated{false};
    bool firstFrame = true;                     // producer's thread only
    bool firstChosen = false;                   // guarded by queueMutex
    int readersWaiting = 0;                     // guarded by queueMutex; GetData calls waiting on frameAvailable
    std::mutex queueMutex;
    boost::intrusive_ptr<TimeShift> timeShift;  // guarded by queueMutex
    int member = -1;                            // guarded by queueMutex; this stream on timeShift
    std::size_t unplaced = 0;                   // guarded by queueMutex; frames not placed yet
    long long evictions = 0;                    // guarded by queueMutex; frames the full queue dropped
    long long acceptedFrames = 0;               // guarded by queueMutex
    boost::intrusive_ptr<D> firstPlaced;        // guarded by queueMutex; for OnFirstFrame
    // Oldest first; its capacity is the bound, so appending never allocates.
    boost::circular_buffer<Queued> frames;  // guarded by queueMutex
    // The reader's, and what neither side touches on every frame.
    std::condition_variable frameAvailable;  // used with queueMutex
    bool fillerMode = false;                 // guarded by queueMutex; the source is silent
    bool fillerFailureLogged = false;        // guarded by queueMutex
    std::atomic<bool> onLine{false};         // timeShift is set; written under queueMutex
    // The thread inside GetData, if any: claimed under queueMutex, given up without it.
    std::atomic<std::thread::id> reader{};
    std::atomic<long long> position{0};            // written on the consumer's thread only
    long long evictionsSeen = 0;                   // guarded by queueMutex; as many as evictions when the reader took the last
    long long ownClockStart = Constant::NO_VALUE;  // consumer's thread; the clock without a line
    FillerFrames<D> fillers;                       // guarded by queueMutex
    Placement placement;                           // guarded by queueMutex; uses fillers
};

extern template class CaptureStreamBase<Proc::IStreamAudio>;
extern template class CaptureStreamBase<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
