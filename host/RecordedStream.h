#pragma once
// RecordedStream: what the host hands the encoder in place of a capture stream. It passes
// the capture stream's frames on until the recording's length is reached, the last frame
// cut to it (sound to the sample, a picture shown only up to the end), then ends, so that
// the file holds exactly that much media; and it counts, for the progress line and the
// summary, the frames passed on, the filler frames among them and how long those last,
// and the frames skipped. Sound goes through a LevelMeter on its way.
//
// Pictures that the line has passed the length with, but that stopped short of it (a stall
// that lasted past the end: what came after it lies beyond), end with the last picture shown
// until the end, so that the pictures end with the sound, at the length. (The capture stream
// mends the sound's gaps with silence itself.)
//
// Sound is faded out and in over a few milliseconds on either side of a pause's seam, where
// what came before the pause meets what came after it, so that a pause does not click. The
// frame that ends at a seam comes once the pause has begun (it was captured up to it), so
// that the seam is known when it is passed on.
//
// Pictures: the encoder writes a stream with a frame rate at that rate, a picture to each
// slot of a frame period (Proc::PictureClock): the slot of a lost picture repeats the one
// before, and a picture whose slot is taken is left out. The same clock here tells which:
// the pictures skipped are those the file lacks (lost, or left out), and the slots repeated
// count as filled.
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

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
#include "platform/media/PictureClock.h"
#include "platform/media/SoundFade.h"
#include "platform/capture/TimeShift.h"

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
    // streams (a mix). line: the time line the stream is on, whose pauses' seams the sound is
    // faded at; none: no fades (a mix of streams faded already).
    void SetSource(const boost::intrusive_ptr<T>& stream, const boost::intrusive_ptr<Grabix::TimeShift>& line = nullptr)
    {
        this->SetWrapped(stream);
        timeLine = line;
    }
    // The observer to subscribe to the capture stream for its skip reports.
    Grabix::ICaptureStreamObserver<D>* SkipCounter() { return &skipCounter; }

    long long Frames() const { return frames.load(std::memory_order_relaxed); }
    long long Fillers() const { return fillers.load(std::memory_order_relaxed); }
    // How long the fillers passed on last together, and the slots that repeat a picture (us).
    long long Filled() const
    {
        return filled.load(std::memory_order_relaxed) + repeatedTime.load(std::memory_order_relaxed) +
               trailingTime.load(std::memory_order_relaxed);
    }
    // Sound: the frames the capture stream reported skipped. Pictures: those the file lacks:
    // the slots that repeat the picture before, and the pictures left out of a taken slot.
    long long Skipped() const
    {
        if constexpr (IS_VIDEO) return Repeated() + leftOut.load(std::memory_order_relaxed);
        return skipCounter.count.load(std::memory_order_relaxed);
    }
    // Sound: the samples passed on (fillers included) at the rate of the first frame, which
    // is what the file holds; 0 for pictures.
    long long Samples() const { return samplesPassed.load(std::memory_order_relaxed); }
    int SampleRate() const { return sampleRate.load(std::memory_order_relaxed); }
    // The pictures' frame rate, the file's (0 before the first picture, or without one).
    Core::Rational FrameRate() const
    {
        const long long den = rateDenominator.load(std::memory_order_acquire);
        return den > 0 ? Core::Rational(rateNumerator.load(std::memory_order_relaxed), den) : Core::Rational(0);
    }
    // The slots the encoder fills with the picture before (0 for sound).
    long long Repeated() const
    {
        return repeated.load(std::memory_order_relaxed) + trailing.load(std::memory_order_relaxed);
    }
    // End time of the last frame passed on (us).
    long long Recorded() const { return recorded.load(std::memory_order_relaxed); }

    boost::intrusive_ptr<D> GetData() override
    {
        if (ended) return nullptr;
        if (filling) return FillToTheEnd();
        boost::intrusive_ptr<D> frame = Proc::ForwardingStream<T>::GetData();
        if (!frame) {
            ended = true;
            return nullptr;
        }
        if constexpr (IS_VIDEO) {
            return TakePicture(std::move(frame));
        } else {
            return TakeSamples(std::move(frame));
        }
    }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return GetData(); }
    long long GetDuration() override { return length; }
    bool IsTerminated() override { return ended || Proc::ForwardingStream<T>::IsTerminated(); }

private:
    static constexpr bool IS_VIDEO = std::is_same_v<D, Proc::IDataVideo>;
    static constexpr long long SEAM_TOLERANCE = 1000;  // us

    boost::intrusive_ptr<D> TakePicture(boost::intrusive_ptr<D> picture)
    {
        if (picture->GetTime() >= length || IsSliverAtEnd(*picture)) {
            // Pictures beyond the end: the line has reached it, even if they have not.
            if (last && 2 * (length - recorded.load(std::memory_order_relaxed)) >= last->GetDuration()) {
                filling = true;
                return FillToTheEnd();
            }
            ended = true;
            return nullptr;
        }
        if (picture->GetTime() + picture->GetDuration() > length) picture = CutAt(picture, length);
        Count(*picture);
        PassOn(picture, false);
        return picture;
    }

    void Count(const D& frame)
    {
        frames.fetch_add(1, std::memory_order_relaxed);
        if (frame.IsFiller()) {
            fillers.fetch_add(1, std::memory_order_relaxed);
            filled.fetch_add(frame.GetDuration(), std::memory_order_relaxed);
        }
    }

    // Sound goes on by its samples, each right after the one before (the encoder counts them
    // from the first frame's time), so that it is cut where the samples reach the length:
    // the samples from the first frame's time to the length, whatever the frames' times round
    // to at a pause. Frames of another rate than the first are cut by their times.
    boost::intrusive_ptr<D> TakeSamples(boost::intrusive_ptr<D> sound)
    {
        const int rate = sound->GetAVFrame()->sample_rate;
        if (samplesTarget < 0 && rate > 0) {
            sampleRate = rate;
            samplesTarget = av_rescale(length - sound->GetTime(), rate, 1000000);
        }
        long long keep = sound->GetSampleCount();
        if (rate == sampleRate && sampleRate > 0) {
            keep = std::min(keep, samplesTarget - samplesPassed.load(std::memory_order_relaxed));
        } else if (sound->GetTime() < length) {
            keep = std::min<long long>(keep, av_rescale(length - sound->GetTime(), rate, 1000000));
        } else {
            keep = 0;
        }
        if (keep <= 0) {
            ended = true;
            return nullptr;
        }
        if (keep < sound->GetSampleCount()) sound = CutAt(sound, static_cast<int>(keep));
        if (rate == sampleRate) samplesPassed.fetch_add(keep, std::memory_order_relaxed);
        if (timeLine) sound = FadeAtSeams(std::move(sound));
        Count(*sound);
        PassOn(sound, false);
        return sound;
    }

    // Counts frame, which goes to the encoder; repeat: a picture made up at the end.
    void PassOn(const boost::intrusive_ptr<D>& frame, bool repeat)
    {
        const long long end = frame->GetTime() + frame->GetDuration();
        if constexpr (IS_VIDEO) {
            CountSlots(*frame, repeat);
        } else {
            if (meter) meter->Add(*frame->GetAVFrame(), frame->GetTime(), frame->GetDuration());
        }
        last = frame;
        recorded.store(end, std::memory_order_relaxed);
    }

    // The slots of the encoder's clock that picture fills.
    void CountSlots(const D& picture, bool repeat)
    {
        if (!slotsKnown) {
            slotsKnown = true;
            const auto format = this->GetFormatCodec();
            const Core::Rational rate = format ? format->GetFrameRate() : Core::Rational(0);
            slotClock = Proc::PictureClock(AVRational{1, 1000000}, Proc::PictureClock::RateOf(rate));
            if (slotClock.HasRate()) {
                rateNumerator.store(rate.numerator(), std::memory_order_relaxed);
                rateDenominator.store(rate.denominator(), std::memory_order_release);
            }
        }
        if (!slotClock.HasRate()) return;
        const Proc::PictureClock::Placement place = slotClock.Place(picture.GetTime());
        if (place.dropped) {
            leftOut.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The picture before fills the slots up to this one, and this one those up to its end.
        const int64_t gap = place.repeats + (repeat ? 1 : 0);
        repeated.fetch_add(gap, std::memory_order_relaxed);
        repeatedTime.fetch_add(slotClock.SlotTime(place.slot + (repeat ? 1 : 0)) - slotClock.SlotTime(place.slot - place.repeats),
                               std::memory_order_relaxed);
        // A filler of the capture stream's own fills its slots as a filler, counted so.
        const long long end = picture.GetTime() + picture.GetDuration();
        const int64_t covered = picture.IsFiller() && !repeat ? 1 : slotClock.SlotsUntil(place.slot, end);
        trailing.store(covered - 1, std::memory_order_relaxed);
        trailingTime.store(covered > 1 ? end - slotClock.SlotTime(place.slot + 1) : 0, std::memory_order_relaxed);
    }

    // The last picture again, from where the pictures stopped until the end, once.
    boost::intrusive_ptr<D> FillToTheEnd()
    {
        ended = true;
        if constexpr (IS_VIDEO) {
            const long long from = recorded.load(std::memory_order_relaxed);
            boost::intrusive_ptr<D> fill = last->Clone(false);
            fill->SetTime(from);
            fill->SetDuration(length - from);
            fill->SetFiller(true);
            PassOn(fill, true);
            return fill;
        }
        return nullptr;
    }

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
    // sound, faded out up to a seam it ends at and in from one it begins at (a copy then).
    boost::intrusive_ptr<D> FadeAtSeams(boost::intrusive_ptr<D> sound) const
    {
        const long long begin = sound->GetTime();
        const long long end = begin + sound->GetDuration();
        const AVFrame* samples = sound->GetAVFrame();
        const int count = samples->nb_samples;
        const int fade = std::min(Proc::FadeSamples(samples->sample_rate), count);
        boost::intrusive_ptr<D> faded;
        for (const long long seam : timeLine->Seams()) {
            // A seam within a millisecond of an end: the frames are cut at it to the sample.
            const bool atEnd = seam > begin && std::llabs(seam - end) <= SEAM_TOLERANCE;
            const bool atBegin = std::llabs(seam - begin) <= SEAM_TOLERANCE;
            if (!atEnd && !atBegin) continue;
            if (!faded) faded = sound->Clone(true);
            AVFrame* into = const_cast<AVFrame*>(faded->GetAVFrame());
            Proc::FadeSamples(into->extended_data, static_cast<AVSampleFormat>(into->format), into->ch_layout.nb_channels,
                              atEnd ? count - fade : 0, fade, atEnd ? Proc::Fade::Out : Proc::Fade::In);
        }
        return faded ? faded : sound;
    }

    // The first kept samples of sound.
    static boost::intrusive_ptr<Proc::IDataAudio> CutAt(const boost::intrusive_ptr<Proc::IDataAudio>& sound, int kept)
    {
        const AVFrame* samples = sound->GetAVFrame();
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
    boost::intrusive_ptr<Grabix::TimeShift> timeLine;  // set before the encoder reads
    SkipCount skipCounter;
    std::atomic<bool> ended{false};
    std::atomic<long long> frames{0};
    std::atomic<long long> fillers{0};
    std::atomic<long long> filled{0};
    std::atomic<long long> recorded{0};
    // The encoder's reading thread's: the frame passed on last, whether the end is being
    // filled, and the clock of the slots (pictures).
    boost::intrusive_ptr<D> last;
    bool filling = false;
    std::atomic<int> sampleRate{0};   // sound: of the first frame
    long long samplesTarget = -1;     // sound: samples from the first frame to the length
    std::atomic<long long> samplesPassed{0};  // sound: of that rate, passed on
    bool slotsKnown = false;
    Proc::PictureClock slotClock{AVRational{1, 1000000}};
    std::atomic<long long> repeated{0};      // slots filled with the picture before, up to the last picture
    std::atomic<long long> repeatedTime{0};  // us they last
    std::atomic<long long> trailing{0};      // the slots the last picture fills after its own
    std::atomic<long long> trailingTime{0};  // us they last
    std::atomic<long long> leftOut{0};       // pictures whose slot had one
    std::atomic<long long> rateNumerator{0};
    std::atomic<long long> rateDenominator{0};  // 0: no rate known
};

}  // namespace Quolin::Host
