#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamReaderSeam.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <glog/logging.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/capture/Constant.h"
#include "platform/foundation/UpTime.h"

namespace Quolin::Grabix {

namespace {

// How long a reader sleeps at most before it looks at the termination flag again: Terminate
// signals without the queue lock, so a reader that was just about to wait can miss the signal.
constexpr std::chrono::milliseconds TERMINATION_RECHECK{100};

// The test seam (CaptureStreamReaderSeam.h): the re-check interval and a call before each wait.
std::atomic<long long> readerRecheckMs{TERMINATION_RECHECK.count()};
std::atomic<void (*)()> readerAboutToWait{nullptr};

// What going takes a stream after it has left the splitter. Leaving already waits for a
// delivery that still has the stream ahead of it, so nothing reaches the stream during the
// pause; it is kept because a stream's end has always taken this long.
constexpr std::chrono::milliseconds LEAVE_PAUSE{200};

}  // namespace

Testing::ReaderSeam Testing::SetReaderSeam(const ReaderSeam& seam)
{
    return ReaderSeam{std::chrono::milliseconds(readerRecheckMs.exchange(seam.terminationRecheck.count())),
                      readerAboutToWait.exchange(seam.aboutToWait)};
}

template <class T>
CaptureStreamBase<T>::CaptureStreamBase(const boost::intrusive_ptr<IStreamSplitterObservable<T>>& splitter,
                                        const boost::intrusive_ptr<F>& formatCodec, const std::string& name)
    : splitter(splitter),
      formatCodec(formatCodec),
      name(name),
      frames(MAX_QUEUED_FRAMES),
      fillers(formatCodec),
      placement(fillers, READ_TIMEOUT)
{
    if (this->splitter) this->splitter->Subscribe(static_cast<IStreamSplitterObserver<T>*>(this));
}

template <class T>
CaptureStreamBase<T>::~CaptureStreamBase()
{
    if (splitter) splitter->Unsubscribe(static_cast<IStreamSplitterObserver<T>*>(this));
    calls.Close();
    // No delivery and no reader is left: the line is this stream's alone to leave.
    if (timeShift) timeShift->Leave(member);
    std::this_thread::sleep_for(LEAVE_PAUSE);
    VLOG(30) << name << ": Dead";
}

template <class T>
void CaptureStreamBase<T>::SetTimeShift(const boost::intrusive_ptr<TimeShift>& newTimeShift)
{
    boost::intrusive_ptr<TimeShift> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(queueMutex);
    if (newTimeShift == timeShift) return;
    if (timeShift) timeShift->Leave(member);
    previous = std::exchange(timeShift, newTimeShift);
    member = timeShift ? timeShift->Join() : -1;
    onLine.store(static_cast<bool>(timeShift));
}

template <class T>
void CaptureStreamBase<T>::OnFrame(const boost::intrusive_ptr<const D>& frame)
{
    if (terminated.load()) return;
    const long long time = frame->GetTime();
    if (time < 1) return;
    const long long end = time + frame->GetDuration();

    boost::intrusive_ptr<const D> first;  // kept for OnFirstFrame, sent after the lock
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!timeShift) return;
        TimeShift::Stretch part = timeShift->OnLine(time, end);
        if (part.at == TimeShift::PENDING) part = Offer(*frame, time, end);
        if (part.at == TimeShift::PENDING) {
            EnqueueCopy(frame, time, end - time, false, time);
        } else {
            if (unplaced > 0) PlaceQueued();
            if (part.at >= 0 && part.begin == time && part.end == end) {
                // Wholly on the line, as nearly every frame is.
                EnqueueCopy(frame, part.at, end - time, true, time);
            } else {
                EnqueueParts(frame, time, end, part);
            }
        }
        if (firstFrame && firstPlaced) first = std::move(firstPlaced);
        wake = readersWaiting > 0;
    }
    // Woken after the lock is released, so that the reader does not wake only to wait for it.
    // The stream cannot go meanwhile: leaving the splitter waits for this delivery.
    if (wake) frameAvailable.notify_one();
    if (first) ReportFirstFrame(first);
}

template <class T>
TimeShift::Stretch CaptureStreamBase<T>::Offer(const D& frame, long long time, long long end)
{
    timeShift->OfferFrame(member, time, frame.GetDuration(), IS_VIDEO, FrameRate(), Core::GetUpTime());
    if (frames.size() >= MAX_QUEUED_FRAMES) {
        // Full before the line started: it starts now, so that what the queue evicts leaves
        // with its time on the line.
        timeShift->StartNow(time);
    }
    return timeShift->OnLine(time, end);  // the offer may have started the line
}

template <class T>
void CaptureStreamBase<T>::EnqueueParts(const boost::intrusive_ptr<const D>& frame, long long time, long long end,
                                        TimeShift::Stretch part)
{
    // Sound that reaches over a pause goes on after it; a picture has one place.
    while (part.at != Constant::NO_VALUE) {
        if (part.at < 0 && part.at + (part.end - part.begin) <= 0) {
            // Nothing of it on the line: it ends before the line's start.
        } else if (part.begin == time && part.end == end) {
            EnqueueCopy(frame, part.at, end - time, true, time);
        } else if (boost::intrusive_ptr<D> piece = Placement::AtPause(*frame, time, part)) {
            Enqueue(std::move(piece), true, part.begin);
        }
        if (IS_VIDEO || part.end >= end) break;
        part = timeShift->OnLine(part.end, end);
    }
}

template <class T>
void CaptureStreamBase<T>::ReportFirstFrame(const boost::intrusive_ptr<const D>& first)
{
    firstFrame = false;
    // An observer that wanted only the first frame may drop the stream from inside: it goes
    // once its report is over, not under it. Nothing here is touched after that.
    IncomingCalls::Scope call(calls, this);
    if (call) this->Notify(&ICaptureStreamObserver<D>::OnFirstFrame, first);
}

template <class T>
void CaptureStreamBase<T>::Enqueue(boost::intrusive_ptr<D> piece, bool placed, long long upTime)
{
    MakeRoom();
    Append(Queued{std::move(piece), nullptr, placed, upTime});
}

template <class T>
void CaptureStreamBase<T>::EnqueueCopy(const boost::intrusive_ptr<const D>& frame, long long time, long long duration,
                                       bool placed, long long upTime)
{
    boost::intrusive_ptr<Copy> copy = MakeRoom();
    if (copy) {
        copy->Reuse(frame, time, duration);
    } else {
        copy = Copy::Make(frame, time, duration);
    }
    Copy* const reusable = copy.get();
    Append(Queued{boost::intrusive_ptr<D>(std::move(copy)), reusable, placed, upTime});
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::Copy> CaptureStreamBase<T>::MakeRoom()
{
    boost::intrusive_ptr<Copy> reusable;
    while (frames.size() >= MAX_QUEUED_FRAMES) {
        ++evictions;
        // Only frames on the line are evicted: a queue full before the line's start starts it
        // first (OnFrame), so that what leaves is reported with its time on the line.
        Copy* const copy = frames.front().copy;
        // Moved out, so the evicted frame reaches the observers without a reference of its own.
        boost::intrusive_ptr<const D> oldest(std::move(frames.front().frame));
        frames.pop_front();
        ReportSkipped(oldest);
        // Still the only reference once the observers have seen it: nobody kept it.
        if (copy && !reusable && copy->IsUnique()) {
            oldest.detach();
            reusable.reset(copy, false);
        }
    }
    return reusable;
}

template <class T>
void CaptureStreamBase<T>::Append(Queued queued)
{
    if (queued.placed && unplaced == 0 && !firstChosen) {
        firstChosen = true;
        firstPlaced = queued.frame;
    }
    const bool placed = queued.placed;
    frames.push_back(std::move(queued));
    if (!placed) ++unplaced;
    ++acceptedFrames;
    if (placed && VLOG_IS_ON(4000)) LogSet(*frames.back().frame);
}

template <class T>
void CaptureStreamBase<T>::LogSet(const D& frame) const
{
    LOG(INFO) << name << ": Set frame #" << frames.size() << " " << frame.GetTime() / 1000.0 << " " << frame.GetDuration();
}

template <class T>
bool CaptureStreamBase<T>::CutAtPause(Queued& queued)
{
    if (!timeShift) return true;
    const long long end = queued.upTime + queued.frame->GetDuration();
    const TimeShift::Stretch part = timeShift->OnLine(queued.upTime, end);
    if (part.begin == queued.upTime && part.end == end) return true;
    if (part.at == Constant::NO_VALUE) return false;
    boost::intrusive_ptr<D> piece = Placement::AtPause(*queued.frame, queued.upTime, part);
    if (!piece) return false;
    queued.frame = std::move(piece);
    queued.copy = nullptr;
    queued.upTime = part.begin;
    return true;
}

template <class T>
void CaptureStreamBase<T>::OnFrameSkipped(const boost::intrusive_ptr<const D>& frame)
{
    {
        // What the producer could not deliver during a pause would not have been recorded.
        std::lock_guard<std::mutex> lock(queueMutex);
        if (timeShift && timeShift->Map(frame->GetTime()) == Constant::NO_VALUE) return;
    }
    ReportSkipped(frame);
}

template <class T>
void CaptureStreamBase<T>::ReportSkipped(const boost::intrusive_ptr<const D>& frame)
{
    VLOG(4000) << name << ": Frame skipped " << frame->GetTime();
    this->Notify(&ICaptureStreamObserver<D>::OnFrameSkipped, frame);
}

template <class T>
void CaptureStreamBase<T>::OnDecodingError()
{
    VLOG(10) << name << ": Decoding error";
}

template <class T>
void CaptureStreamBase<T>::Terminate()
{
    VLOG(30) << name << ": Terminated";
    terminated.store(true);
    // Every waiting reader, not just one, has to return.
    frameAvailable.notify_all();
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::D> CaptureStreamBase<T>::GetData()
{
    if (terminated.load()) return nullptr;
    VLOG(4000) << name << ": Read frame";

    // Given up once the read is over, the reports of what it dropped too.
    struct LeaveReader {
        std::atomic<std::thread::id>* reader = nullptr;
        ~LeaveReader()
        {
            if (reader) reader->store(std::thread::id(), std::memory_order_release);
        }
    } leave;
    boost::intrusive_ptr<D> result;
    Dropped dropped;  // empty, and so without an allocation, unless a frame is dropped
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        // Two readers would each get some of the frames and a broken line: the second is
        // refused. The same thread may come back in (an observer of a frame GetData drops).
        // Claimed under the lock the read takes anyway, so that a read costs no atomic
        // exchange of its own; a reader waiting for a frame has released the lock but still
        // holds the claim.
        const std::thread::id self = std::this_thread::get_id();
        const std::thread::id inside = reader.load(std::memory_order_relaxed);
        if (inside != std::thread::id() && inside != self) {
            throw std::logic_error(name + ": GetData on two threads at once; each consumer reads a capture stream of "
                                          "its own (CreateStream)");
        }
        if (inside != self) {
            reader.store(self, std::memory_order_relaxed);
            leave.reader = &reader;
        }
        result = NextFrame(lock, dropped);
    }
    for (const auto& frame : dropped) ReportSkipped(frame);
    if (!result) return nullptr;
    position.store(result->GetTime() + result->GetDuration(), std::memory_order_release);
    VLOG(4000) << name << ": Read frame done " << result->GetTime() / 1000.0 << " " << result->GetDuration();
    return result;
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::D> CaptureStreamBase<T>::NextFrame(std::unique_lock<std::mutex>& lock,
                                                                                      Dropped& dropped)
{
    long long readStart = Constant::NO_VALUE;  // the up-time this read began to wait
    long long waitedFrom = Constant::NO_VALUE;  // the same on the line, once it runs
    boost::intrusive_ptr<D> filler;            // made once, handed out when the line has reached its end
    for (;;) {
        if (terminated.load()) return nullptr;
        if (unplaced > 0) {
            if (!timeShift) {
                // The line they waited for is gone: nothing places them.
                for (Queued& queued : frames) {
                    if (!queued.placed) dropped.push_back(std::move(queued.frame));
                }
                frames.erase(std::remove_if(frames.begin(), frames.end(), [](const Queued& queued) { return !queued.frame; }),
                             frames.end());
                unplaced = 0;
            } else if (timeShift->HasOrigin()) {
                PlaceQueued();
            }
        }
        if (boost::intrusive_ptr<D> frame = TakeQueued(dropped)) return frame;

        // Nothing to hand out yet.
        const long long upTime = Core::GetUpTime();
        if (readStart == Constant::NO_VALUE) readStart = upTime;
        if (ownClockStart == Constant::NO_VALUE) ownClockStart = readStart;
        if (timeShift && !timeShift->HasOrigin() && upTime - readStart >= READ_TIMEOUT) {
            // A stream sharing the line has delivered nothing all this time: start without it.
            VLOG(30) << name << ": Time line started without waiting any longer";
            timeShift->StartNow(readStart);
            continue;
        }
        const long long now = LineAt(upTime);
        const bool running = now != Constant::NO_VALUE && now != TimeShift::PENDING;
        if (running && waitedFrom == Constant::NO_VALUE) {
            waitedFrom = LineAt(readStart);
            if (waitedFrom == Constant::NO_VALUE || waitedFrom == TimeShift::PENDING) waitedFrom = now;
        }
        long long wait = readerRecheckMs.load(std::memory_order_relaxed) * 1000;
        if (timeShift && !timeShift->HasOrigin()) wait = std::min(wait, readStart + READ_TIMEOUT - upTime);
        if (!fillerMode && !filler) {
            if (running && now - waitedFrom >= READ_TIMEOUT) {
                VLOG(20) << name << ": Stream without original data";
                fillerMode = true;
                if (!timeShift) return nullptr;
                filler = MakeFiller(placement.Position(), READ_TIMEOUT);
                if (!filler) return nullptr;
            } else if (running) {
                wait = std::min(wait, waitedFrom + READ_TIMEOUT - now);
            }
        }
        if (fillerMode) {
            if (!filler) filler = MakeFiller(placement.Position(), FillerLength());
            if (!filler) return nullptr;
            const long long end = filler->GetTime() + filler->GetDuration();
            if (running && now >= end) {
                placement.Filled(end);
                return filler;
            }
            if (running) wait = std::min(wait, end - now);
        }
        if (auto aboutToWait = readerAboutToWait.load(std::memory_order_relaxed)) aboutToWait();
        ++readersWaiting;
        frameAvailable.wait_for(lock, std::chrono::microseconds(std::max<long long>(wait, 1)));
        --readersWaiting;
    }
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::D> CaptureStreamBase<T>::TakeQueued(Dropped& dropped)
{
    for (;;) {
        if (boost::intrusive_ptr<D> frame = placement.Next()) {
            fillerMode = false;
            return frame;
        }
        if (frames.empty() || !frames.front().placed) return nullptr;
        if (!CutAtPause(frames.front())) {
            // Taken inside a pause that began after it came: never recorded, nor accepted.
            frames.pop_front();
            --acceptedFrames;
            continue;
        }
        // What the reader gets next no longer follows what it got last: the queue evicted it.
        const bool afterLoss = evictions != evictionsSeen;
        if (boost::intrusive_ptr<D> silence = placement.Before(*frames.front().frame, afterLoss)) {
            fillerMode = false;
            return silence;
        }
        evictionsSeen = evictions;
        Queued queued = std::move(frames.front());
        frames.pop_front();
        if (auto nothingLeft = placement.Take(std::move(queued.frame), afterLoss)) {
            dropped.push_back(std::move(nothingLeft));
        }
    }
}

template <class T>
void CaptureStreamBase<T>::PlaceQueued()
{
    for (auto queued = frames.begin(); unplaced > 0 && queued != frames.end();) {
        if (queued->placed) {
            ++queued;
            continue;
        }
        --unplaced;
        D& frame = *queued->frame;
        const long long end = queued->upTime + frame.GetDuration();
        const TimeShift::Stretch part = timeShift->OnLine(queued->upTime, end);
        // Over before the line's start, or inside a pause: never recorded, nor accepted, as
        // a frame the line has no place for. The recording begins with the line.
        const bool inPause = part.at == Constant::NO_VALUE;
        const bool beforeStart = !inPause && part.at + (part.end - part.begin) <= 0;
        boost::intrusive_ptr<D> piece;
        if (!inPause && !beforeStart) {
            if (part.begin == queued->upTime && part.end == end) {
                frame.SetTime(part.at);
                piece = std::move(queued->frame);
            } else {
                piece = Placement::AtPause(frame, queued->upTime, part);
                queued->copy = nullptr;
            }
        }
        if (!piece) {
            --acceptedFrames;
            queued = frames.erase(queued);
            continue;
        }
        queued->frame = std::move(piece);
        queued->placed = true;
        queued->upTime = part.begin;
        if (VLOG_IS_ON(4000)) LogSet(*queued->frame);
        ++queued;
    }
    if (!firstChosen && !frames.empty()) {
        firstChosen = true;
        firstPlaced = frames.front().frame;
    }
}

template <class T>
Core::Rational CaptureStreamBase<T>::FrameRate() const
{
    if constexpr (IS_VIDEO) {
        if (formatCodec) return formatCodec->GetFrameRate();
    }
    return Core::Rational(0);
}

template <class T>
long long CaptureStreamBase<T>::FillerLength() const
{
    // Pictures closer than the rate would make a player or a converter to a constant rate
    // show two in one frame's time.
    const Core::Rational rate = FrameRate();
    if (rate.numerator() > 0 && rate.denominator() > 0) {
        return std::max<long long>(1, av_rescale(1'000'000, rate.denominator(), rate.numerator()));
    }
    return FILLER_DURATION;
}

template <class T>
long long CaptureStreamBase<T>::LineAt(long long upTime) const
{
    if (timeShift) return timeShift->Map(upTime);
    return ownClockStart == Constant::NO_VALUE ? Constant::NO_VALUE : upTime - ownClockStart;
}

template <class T>
typename CaptureStreamBase<T>::QueueCounts CaptureStreamBase<T>::GetQueueCounts()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return QueueCounts{acceptedFrames, frames.size() + placement.Holding()};
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::D> CaptureStreamBase<T>::MakeFiller(long long time,
                                                                                       long long duration)
{
    boost::intrusive_ptr<D> filler = fillers.Make(time, duration);
    if (!filler && !fillerFailureLogged) {
        fillerFailureLogged = true;
        VLOG(20) << name << ": No usable format, no filler frames";
    }
    return filler;
}

template class CaptureStreamBase<Proc::IStreamAudio>;
template class CaptureStreamBase<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
