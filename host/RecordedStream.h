#pragma once
// RecordedStream: what the host hands the encoder in place of a capture stream. It passes
// the capture stream's frames on until the recording's length is reached, the last frame
// cut to it (sound to the sample, a picture shown only up to the end), then ends, so that
// the file holds exactly that much media; and it counts, for the progress line and the
// summary, the frames passed on, the filler frames among them and how long those last,
// and the frames the capture stream reports skipped. Sound goes through a LevelMeter on
// its way.
//
//   auto recorded = RecordedStream<IStreamVideo>::Create(5000000);   // 5 s
//   auto stream = provider->CreateStream("video", recorded->SkipCounter());
//   stream->SetTimeShift(timeShift);
//   recorded->SetSource(stream);
//   encoder->Start(extension, audio, recorded, path);
//
// Fillers: the frames a capture stream makes up when its source falls silent, which it marks
// (IData::IsFiller).
//
// Times: the frames come on the recording's time line (the capture stream's, in us) and go on
// with the times they came with; only the last one's duration, or its samples, are cut at the
// length. Every other stage of a frame's time lies elsewhere (platform/media/IData.h).
//
// The stream operations other than GetData, GetDuration (the length) and IsTerminated go to
// the capture stream unchanged (Proc::ForwardingStream).
//
// Threads: GetData and the stream operations on the encoder's reading thread; the counters
// may be read on any thread; skip reports arrive on the producer's thread.

#include <atomic>
#include <type_traits>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "host/LevelMeter.h"
#include "interfaces/ICaptureStream.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/ForwardingStream.h"
#include "platform/media/IStream.h"

namespace Quolin::Host {

template <class T>
class RecordedStream final : public Proc::ForwardingStream<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // Ends with the first frame whose time is length or later (us on the stream's time line).
    // The sound passed on goes to meter when one is given; it must outlive the stream.
    static boost::intrusive_ptr<RecordedStream> Create(long long length, LevelMeter* meter = nullptr)
    {
        return new RecordedStream(length, meter);
    }

    // Call once, before the encoder reads: a capture stream, or a stream made of capture
    // streams (a mix).
    void SetSource(const boost::intrusive_ptr<T>& stream) { this->SetWrapped(stream); }
    // The observer to subscribe to the capture stream for its skip reports.
    Grabix::ICaptureStreamObserver<D>* SkipCounter() { return &skipCounter; }

    long long Frames() const { return frames.load(std::memory_order_relaxed); }
    long long Fillers() const { return fillers.load(std::memory_order_relaxed); }
    // How long the fillers passed on last together (us).
    long long Filled() const { return filled.load(std::memory_order_relaxed); }
    long long Skipped() const { return skipCounter.count.load(std::memory_order_relaxed); }
    // End time of the last frame passed on (us).
    long long Recorded() const { return recorded.load(std::memory_order_relaxed); }

    boost::intrusive_ptr<D> GetData() override
    {
        if (ended) return nullptr;
        boost::intrusive_ptr<D> frame = Proc::ForwardingStream<T>::GetData();
        if (!frame || frame->GetTime() >= length || IsSliverAtEnd(*frame)) {
            ended = true;
            return nullptr;
        }
        if (frame->GetTime() + frame->GetDuration() > length) frame = CutAt(frame, length);
        const long long duration = frame->GetDuration();
        frames.fetch_add(1, std::memory_order_relaxed);
        if (frame->IsFiller()) {
            fillers.fetch_add(1, std::memory_order_relaxed);
            filled.fetch_add(duration, std::memory_order_relaxed);
        }
        if constexpr (std::is_same_v<D, Proc::IDataAudio>) {
            if (meter) meter->Add(*frame->GetAVFrame(), frame->GetTime(), duration);
        }
        recorded.store(frame->GetTime() + duration, std::memory_order_relaxed);
        return frame;
    }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return GetData(); }
    long long GetDuration() override { return length; }
    bool IsTerminated() override { return ended || Proc::ForwardingStream<T>::IsTerminated(); }

private:
    // A picture that would be shown for less than half its period before the end is left out:
    // cut to the end it would flash for a moment. Live pictures re-anchored on the device's
    // clock after a stall are not on the grid of the line's start, and come to the end that
    // way. Sound is cut to the sample instead.
    bool IsSliverAtEnd(const D& frame) const
    {
        if constexpr (std::is_same_v<D, Proc::IDataVideo>) {
            return 2 * (length - frame.GetTime()) < frame.GetDuration();
        }
        return false;
    }

    // The part of the last frame before the end, so that the file holds exactly the length
    // asked for: sound is cut to the sample; a picture is shown until the end (its copy
    // shares the pixels).
    static boost::intrusive_ptr<Proc::IDataVideo> CutAt(const boost::intrusive_ptr<Proc::IDataVideo>& picture,
                                                        long long end)
    {
        auto cut = picture->Clone(false);
        cut->SetDuration(end - picture->GetTime());
        return cut;
    }
    static boost::intrusive_ptr<Proc::IDataAudio> CutAt(const boost::intrusive_ptr<Proc::IDataAudio>& sound,
                                                        long long end)
    {
        const AVFrame* samples = sound->GetAVFrame();
        const long long kept = av_rescale(end - sound->GetTime(), samples->sample_rate, 1000000);
        if (kept < 1 || kept >= samples->nb_samples) return sound;
        auto cut = Proc::DataAudioFF::CreateBySampleCount(sound->GetSampleInfo(), static_cast<int>(kept));
        const AVFrame* into = cut->GetAVFrame();
        av_samples_copy(into->extended_data, samples->extended_data, 0, 0, static_cast<int>(kept),
                        samples->ch_layout.nb_channels, static_cast<AVSampleFormat>(samples->format));
        cut->SetTime(sound->GetTime());
        cut->SetFiller(sound->IsFiller());
        return cut;
    }

    struct SkipCount final : public Grabix::ICaptureStreamObserver<D> {
        void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override
        {
            count.fetch_add(1, std::memory_order_relaxed);
        }
        void OnFirstFrame(const boost::intrusive_ptr<const D>&) override {}
        std::atomic<long long> count{0};
    };

    RecordedStream(long long length, LevelMeter* meter) : length(length), meter(meter) {}
    // The capture stream goes first: once it has left its splitter no skip report can
    // reach the counter, which goes after it. Nobody else holds the capture stream.
    ~RecordedStream() override { this->SetWrapped(nullptr); }

    const long long length;
    LevelMeter* const meter;  // not owned; may be null
    SkipCount skipCounter;
    std::atomic<bool> ended{false};
    std::atomic<long long> frames{0};
    std::atomic<long long> fillers{0};
    std::atomic<long long> filled{0};
    std::atomic<long long> recorded{0};
};

}  // namespace Quolin::Host
