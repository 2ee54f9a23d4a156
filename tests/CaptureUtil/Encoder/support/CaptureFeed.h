#pragma once
// A recording's stream the way a host gets it: a producer thread pushes a generated stream's
// frames, stamped with the up-time, into a StreamSplitter, and the consumer reads the capture
// stream the splitter made for it, on the time line of a TimeShift shared with the other
// stream of the recording.
//
//   auto timeShift = TimeShift::Create();
//   const long long base = Core::GetUpTime();
//   CaptureFeed<IStreamAudio> audio(ToneStream::Create(...), timeShift, base);
//   encoder->Start(extension, audio.Stream(), nullptr, path);
//   audio.Start();   // pushes every frame, waits until all are read, stops the splitter
//   ...
//   audio.Join();
//
// The producer stays at most MAX_AHEAD frames ahead of the reader, so that the capture
// stream's bounded queue never drops a frame; a dropped frame is counted all the same. Paced
// in real time instead, it pushes each frame when a device would (a picture at its time, a
// piece of sound once it has been heard), whether read or not, until the reader stops.
//
// Threads: construct, Start and Join on one thread; the producer runs on its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "interfaces/ICaptureStream.h"
#include "platform/capture/TimeShift.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/ForwardingStream.h"

namespace Quolin::Test {

// A stream that passes everything to the stream it wraps and counts the frames read.
template <class T>
class ReadCounter final : public Proc::ForwardingStream<T> {
public:
    using D = typename T::DataType;

    explicit ReadCounter(boost::intrusive_ptr<T> wrapped) : Proc::ForwardingStream<T>(std::move(wrapped)) {}

    boost::intrusive_ptr<D> GetData() override
    {
        auto frame = Proc::ForwardingStream<T>::GetData();
        std::lock_guard<std::mutex> lock(mutex);
        if (frame) ++read;
        changed.notify_all();
        return frame;
    }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return GetData(); }
    void Terminate() override
    {
        Proc::ForwardingStream<T>::Terminate();
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }

    // Waits until at least count frames have been read or the stream has ended.
    void WaitForRead(long long count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return read >= count || this->Wrapped()->IsTerminated(); });
    }
    // Waits until the up-time reaches upTime; false when the stream has ended first.
    bool WaitUntil(long long upTime)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !changed.wait_for(lock, std::chrono::microseconds(upTime - Core::GetUpTime()),
                                 [&] { return this->Wrapped()->IsTerminated(); });
    }
    long long Read()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return read;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    long long read = 0;  // guarded by mutex
};

enum class Pace { WithTheReader, RealTime };

template <class T>
class CaptureFeed : private Grabix::ICaptureStreamObserver<typename T::DataType> {
public:
    using D = typename T::DataType;
    static constexpr long long MAX_AHEAD = 8;

    // frames: the generated stream, with times from 0; base: the up-time its time 0 is
    // stamped as.
    CaptureFeed(boost::intrusive_ptr<T> frames, const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, long long base,
                Pace pace = Pace::WithTheReader)
        : frames(std::move(frames)), base(base), pace(pace), splitter(Grabix::StreamSplitter<T>::Create())
    {
        splitter->SetFormatCodec(this->frames->GetFormatCodec());
        capture = splitter->CreateStream("encoder", this);
        capture->SetTimeShift(timeShift);
        reader = new ReadCounter<T>(capture);
    }
    ~CaptureFeed() override
    {
        Join();
        capture->Unsubscribe(this);  // the stream may outlive the feed
    }

    // What the consumer reads.
    boost::intrusive_ptr<T> Stream() const { return reader; }

    void Start()
    {
        producer = std::thread([this] {
            long long pushed = 0;
            while (auto frame = frames->GetData()) {
                if (pace == Pace::RealTime) {
                    const bool heard = std::is_same_v<T, Proc::IStreamAudio>;
                    reader->WaitUntil(base + frame->GetTime() + (heard ? frame->GetDuration() : 0));
                } else {
                    reader->WaitForRead(pushed - MAX_AHEAD);
                }
                if (reader->IsTerminated()) break;  // the consumer has stopped
                frame->SetTime(base + frame->GetTime());
                splitter->PushFrame(frame);
                ++pushed;
            }
            if (pace == Pace::WithTheReader) reader->WaitForRead(pushed - skipped.load());
            this->pushed.store(pushed);
            splitter->Stop();
        });
    }

    void Join()
    {
        if (producer.joinable()) producer.join();
    }

    long long Pushed() const { return pushed.load(); }
    long long Read() const { return reader->Read(); }
    // Waits until at least count frames have been read or the stream has ended.
    void WaitForRead(long long count) { reader->WaitForRead(count); }
    long long Skipped() const { return skipped.load(); }

private:
    void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override { skipped.fetch_add(1); }
    void OnFirstFrame(const boost::intrusive_ptr<const D>&) override {}

    const boost::intrusive_ptr<T> frames;
    const long long base;
    const Pace pace;
    const boost::intrusive_ptr<Grabix::IStreamProviderSplitter<T>> splitter;
    boost::intrusive_ptr<Grabix::ICaptureStream<T>> capture;
    boost::intrusive_ptr<ReadCounter<T>> reader;
    std::thread producer;
    std::atomic<long long> pushed{0};
    std::atomic<long long> skipped{0};
};

}  // namespace Quolin::Test
