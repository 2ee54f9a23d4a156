#pragma once
// What the stream and splitter tests share: real frames and formats of both kinds, and an
// observer that records what a capture stream reports.

#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "interfaces/ICaptureStream.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/IStream.h"

namespace Quolin::Test {

// Per stream kind: a format and frames of that format, each LENGTH long (sound: 48 samples),
// so that frames pushed LENGTH apart follow one another, as a producer's do.
template <class T>
struct Media;

template <>
struct Media<Proc::IStreamAudio> {
    static constexpr Proc::SampleInfo INFO{48000, 2, Proc::SampleFmt::S16};
    static constexpr long long LENGTH = 1000;
    static boost::intrusive_ptr<Proc::IFormatCodecAudio> Format() { return Proc::IFormatCodecAudio::Create(INFO); }
    static boost::intrusive_ptr<Proc::IDataAudio> Frame(long long time)
    {
        auto frame = Proc::DataAudioFF::CreateBySampleCount(INFO, 48);
        frame->SetTime(time);
        return frame;
    }
};

template <>
struct Media<Proc::IStreamVideo> {
    static constexpr Proc::FrameInfo INFO{64, 48};
    static constexpr long long LENGTH = 1000;
    static boost::intrusive_ptr<Proc::IFormatCodecVideo> Format()
    {
        return Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, INFO, Core::Rational(30));
    }
    static boost::intrusive_ptr<Proc::IDataVideo> Frame(long long time)
    {
        auto frame = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, INFO, nullptr);
        frame->SetTime(time);
        frame->SetDuration(LENGTH);
        return frame;
    }
};

// Records the frames a capture stream reports: which object and at what time.
template <class D>
class RecordingObserver : public Grabix::ICaptureStreamObserver<D> {
public:
    struct Report {
        const D* frame;
        long long time;
    };

    void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        skipped.push_back(Report{frame.get(), frame->GetTime()});
    }
    void OnFirstFrame(const boost::intrusive_ptr<const D>& frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        first.push_back(Report{frame.get(), frame->GetTime()});
    }

    std::vector<Report> Skipped() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return skipped;
    }
    std::vector<Report> First() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return first;
    }

private:
    mutable std::mutex mutex;
    std::vector<Report> skipped;  // guarded by mutex
    std::vector<Report> first;    // guarded by mutex
};

// The queue counts of a stream a splitter made.
template <class T>
typename Grabix::CaptureStreamBase<T>::QueueCounts QueueCountsOf(const boost::intrusive_ptr<Grabix::ICaptureStream<T>>& stream)
{
    auto* queued = dynamic_cast<Grabix::CaptureStreamBase<T>*>(stream.get());
    return queued ? queued->GetQueueCounts() : typename Grabix::CaptureStreamBase<T>::QueueCounts{};
}

}  // namespace Quolin::Test
