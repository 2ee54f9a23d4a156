#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamReaderSeam.h"

#include <algorithm>
#include <climits>
#include <thread>
#include <type_traits>
#include <utility>

#include <glog/logging.h>

#include "platform/capture/Constant.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"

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

// Filler frames need a period of at least one microsecond per sample.
constexpr int MAX_FILLER_SAMPLE_RATE = 1'000'000;

}  // namespace

Testing::ReaderSeam Testing::SetReaderSeam(const ReaderSeam& seam)
{
    return ReaderSeam{std::chrono::milliseconds(readerRecheckMs.exchange(seam.terminationRecheck.count())),
                      readerAboutToWait.exchange(seam.aboutToWait)};
}

template <class T>
CaptureStreamBase<T>::CaptureStreamBase(const boost::intrusive_ptr<IStreamSplitterObservable<T>>& splitter,
                                        const boost::intrusive_ptr<F>& formatCodec, const std::string& name)
    : splitter(splitter), formatCodec(formatCodec), name(name), frames(MAX_QUEUED_FRAMES)
{
    if (this->splitter) this->splitter->Subscribe(static_cast<IStreamSplitterObserver<T>*>(this));
}

template <class T>
CaptureStreamBase<T>::~CaptureStreamBase()
{
    if (splitter) splitter->Unsubscribe(static_cast<IStreamSplitterObserver<T>*>(this));
    std::this_thread::sleep_for(LEAVE_PAUSE);
    VLOG(30) << name << ": Dead";
}

template <class T>
void CaptureStreamBase<T>::SetTimeShift(const boost::intrusive_ptr<TimeShift>& newTimeShift)
{
    boost::intrusive_ptr<TimeShift> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(queueMutex);
    previous = std::exchange(timeShift, newTimeShift);
}

template <class T>
void CaptureStreamBase<T>::OnFrame(const boost::intrusive_ptr<const D>& frame)
{
    if (terminated.load()) return;
    const long long time = frame->GetTime();
    if (time < 1) return;

    boost::intrusive_ptr<const D> first;  // kept for OnFirstFrame, sent after the lock
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!timeShift) return;
        const long long shifted = (*timeShift)(time, name);
        if (shifted == Constant::NO_VALUE) return;

        boost::intrusive_ptr<D> copy = frame->Clone(false);
        copy->SetTime(shifted);
        while (frames.size() >= MAX_QUEUED_FRAMES) {
            // Moved out, so the evicted frame reaches the observers without a reference of its own.
            const boost::intrusive_ptr<const D> oldest(std::move(frames.front()));
            frames.pop_front();
            OnFrameSkipped(oldest);
        }
        if (firstFrame) first = copy;
        frames.push_back(std::move(copy));
        ++acceptedFrames;
        VLOG(4000) << name << ": Set frame #" << frames.size() << " " << frames.back()->GetTime() / 1000.0 << " "
                   << frames.back()->GetDuration();
    }
    // Woken after the lock is released, so that the reader does not wake only to wait for it.
    // The stream cannot go meanwhile: leaving the splitter waits for this delivery.
    frameAvailable.notify_one();
    if (first) {
        firstFrame = false;
        this->Notify(&ICaptureStreamObserver<D>::OnFirstFrame, first);
    }
}

template <class T>
void CaptureStreamBase<T>::OnFrameSkipped(const boost::intrusive_ptr<const D>& frame)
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

    boost::intrusive_ptr<D> result;
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (fillerMode) {
            result = MakeFiller(position.load(), FILLER_DURATION);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(READ_TIMEOUT);
            while (frames.empty() && !terminated.load()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                if (auto aboutToWait = readerAboutToWait.load(std::memory_order_relaxed)) aboutToWait();
                const std::chrono::milliseconds recheck(readerRecheckMs.load(std::memory_order_relaxed));
                frameAvailable.wait_until(lock, std::min(deadline, now + recheck));
            }
            if (frames.empty()) {
                if (terminated.load()) return nullptr;
                VLOG(20) << name << ": Stream without original data";
                fillerMode = true;
                if (!timeShift) return nullptr;
                // Fixes the time line's origin if no frame has done so yet.
                (*timeShift)(Core::GetUpTime(), name);
                result = MakeFiller(position.load(), READ_TIMEOUT);
            } else {
                result = std::move(frames.front());
                frames.pop_front();
            }
        }
    }
    if (!result) return nullptr;
    position.store(result->GetTime() + result->GetDuration());
    VLOG(4000) << name << ": Read frame done " << result->GetTime() / 1000.0 << " " << result->GetDuration();
    return result;
}

template <class T>
typename CaptureStreamBase<T>::QueueCounts CaptureStreamBase<T>::GetQueueCounts()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return QueueCounts{acceptedFrames, frames.size()};
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamBase<T>::D> CaptureStreamBase<T>::MakeFiller(long long time,
                                                                                       long long duration)
{
    boost::intrusive_ptr<D> filler;
    if constexpr (std::is_same_v<T, Proc::IStreamAudio>) {
        const int sampleRate = formatCodec ? formatCodec->GetSampleRate() : 0;
        if (sampleRate >= 1 && sampleRate <= MAX_FILLER_SAMPLE_RATE) {
            const long long samplePeriod = 1'000'000 / sampleRate;
            const long long samples = std::clamp<long long>(duration / samplePeriod, 1, INT_MAX);
            auto audio = Proc::DataAudioFF::CreateBySampleCount(formatCodec->GetSampleInfo(), static_cast<int>(samples));
            audio->Clear();
            audio->SetTime(time);
            filler = std::move(audio);
        }
    } else {
        if (formatCodec) {
            auto video = Proc::DataVideoFF::Create(formatCodec->GetPixelFormat(), formatCodec->GetFrameInfo(), nullptr);
            video->Fill(Proc::Color{0, 0, 0, 0});
            video->SetTime(time);
            video->SetDuration(duration);
            filler = std::move(video);
        }
    }
    if (!filler && !fillerFailureLogged) {
        fillerFailureLogged = true;
        VLOG(20) << name << ": No usable format, no filler frames";
    }
    return filler;
}

template class CaptureStreamBase<Proc::IStreamAudio>;
template class CaptureStreamBase<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
