#include "CaptureUtil/CaptureStream/CaptureStreamBase/LinePlacement.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "platform/media/DataAudioFF.h"

namespace Quolin::Grabix {

namespace {

// count samples of sound from its sample first on, in a frame of their own with the frame's
// properties (the producer's pts among them). Its time and duration are the caller's to set.
boost::intrusive_ptr<Proc::IDataAudio> CopySamples(const Proc::IDataAudio& sound, long long first, long long count)
{
    const AVFrame* samples = sound.GetAVFrame();
    auto copy = Proc::DataAudioFF::CreateBySampleCount(sound.GetSampleInfo(), static_cast<int>(count));
    // A frame of this stream's own: nobody else holds it yet.
    AVFrame* into = const_cast<AVFrame*>(copy->GetAVFrame());
    if (av_frame_copy_props(into, samples) < 0) throw std::bad_alloc();
    av_samples_copy(into->extended_data, samples->extended_data, 0, static_cast<int>(first), static_cast<int>(count),
                    samples->ch_layout.nb_channels, static_cast<AVSampleFormat>(samples->format));
    return copy;
}

template <class D>
constexpr bool IS_VIDEO = std::is_same_v<D, Proc::IDataVideo>;

}  // namespace

template <class D>
LinePlacement<D>::LinePlacement(FillerFrames<D>& fillers, long long holeLimit) : fillers(fillers), holeLimit(holeLimit)
{
}

template <class D>
boost::intrusive_ptr<D> LinePlacement<D>::AtPause(const D& frame, long long upTime, const TimeShift::Stretch& part)
{
    const long long duration = frame.GetDuration();
    boost::intrusive_ptr<D> piece;
    if (part.begin == upTime && part.end == upTime + duration) {
        piece = frame.Clone(false);
    } else if constexpr (IS_VIDEO<D>) {
        // A picture keeps a place only where at least half of it is on the line; otherwise it
        // belongs to the pause, and would leave the picture next to it closer than the rate.
        if (2 * (part.end - part.begin) < duration) return nullptr;
        piece = frame.Clone(false);
    } else {
        const int rate = frame.GetAVFrame()->sample_rate;
        const int samples = frame.GetAVFrame()->nb_samples;
        const long long from =
            std::min<long long>(av_rescale_rnd(part.begin - upTime, rate, 1'000'000, AV_ROUND_NEAR_INF), samples);
        const long long to =
            std::min<long long>(av_rescale_rnd(part.end - upTime, rate, 1'000'000, AV_ROUND_NEAR_INF), samples);
        if (to <= from) return nullptr;
        piece = CopySamples(frame, from, to - from);
    }
    piece->SetTime(part.at);
    piece->SetDuration(part.end - part.begin);
    return piece;
}

template <class D>
boost::intrusive_ptr<D> LinePlacement<D>::FromPosition(const boost::intrusive_ptr<D>& frame, long long at)
{
    const long long time = frame->GetTime();
    if (time >= at) return frame;
    const long long end = time + frame->GetDuration();
    if (end <= at) return nullptr;
    if constexpr (IS_VIDEO<D>) {
        if (at - time > PICTURE_MOVE_LIMIT) return nullptr;
        boost::intrusive_ptr<D> moved = frame->Clone(false);
        moved->SetTime(at);
        moved->SetDuration(end - at);
        return moved;
    } else {
        // Sound that begins less than half a sample early keeps every sample and is put on at.
        const AVFrame* samples = frame->GetAVFrame();
        const long long cut = av_rescale_rnd(at - time, samples->sample_rate, 1'000'000, AV_ROUND_NEAR_INF);
        if (cut >= samples->nb_samples) return nullptr;
        boost::intrusive_ptr<D> rest = cut == 0 ? frame->Clone(false) : CopySamples(*frame, cut, samples->nb_samples - cut);
        rest->SetTime(at);
        rest->SetDuration(end - at);
        return rest;
    }
}

template <class D>
bool LinePlacement<D>::TakePicture(boost::intrusive_ptr<D>& picture)
{
    const long long time = picture->GetTime();
    if (started && !afterFillers) {
        if (time <= lastPicture) return false;
        Place(std::move(picture));
        return true;
    }
    boost::intrusive_ptr<D> placed = FromPosition(picture, position);
    if (!placed) return false;
    Place(std::move(placed));
    return true;
}

template <class D>
bool LinePlacement<D>::Believes(long long time, const AVFrame& samples, bool afterLoss) const
{
    if constexpr (IS_VIDEO<D>) {
        return false;
    } else {
        if (afterLoss || afterFillers || believing || !LinePlacementFormat::Same(samples, anchorInfo)) return true;
        const long long off = std::llabs(time - position);
        if (off < ALIGNMENT_THRESHOLD) return false;
        return off >= DISCONT_WAIT || (offSince != Constant::NO_VALUE && position - offSince >= DISCONT_WAIT);
    }
}

template <class D>
boost::intrusive_ptr<D> LinePlacement<D>::BeforeBelieved(const D& frame, long long time, bool afterLoss)
{
    if constexpr (IS_VIDEO<D>) {
        return nullptr;
    } else {
        if (!Believes(time, *frame.GetAVFrame(), afterLoss)) return nullptr;
        if (boost::intrusive_ptr<D> rest = corrector.Restart()) {
            // What the stretching held back belongs before the break.
            believing = true;
            FollowOn(std::move(rest));
            return Next();
        }
        if (time <= position) return nullptr;
        boost::intrusive_ptr<D> silence = fillers.Hole(position, time, holeLimit);
        if (!silence) return nullptr;
        // The frame's stamp is believed, also when what is left of the hole is short.
        believing = true;
        position = silence->GetTime() + silence->GetDuration();
        Anchor(position, anchorInfo);
        afterFillers = false;
        return silence;
    }
}

template <class D>
bool LinePlacement<D>::TakeSound(boost::intrusive_ptr<D>& sound, bool afterLoss)
{
    if constexpr (IS_VIDEO<D>) {
        return false;
    } else {
        const long long time = sound->GetTime();
        const AVFrame& samples = *sound->GetAVFrame();
        const Proc::SampleInfo info{samples.sample_rate, samples.ch_layout.nb_channels,
                                    static_cast<Proc::SampleFmt>(samples.format)};
        if (!started) {
            boost::intrusive_ptr<D> placed = FromPosition(sound, 0);
            if (!placed) return false;
            Anchor(placed->GetTime(), info);
            Continue(std::move(placed), 0);
            return true;
        }
        const bool believe = Believes(time, samples, afterLoss);
        believing = false;
        if (believe || std::llabs(time - position) < ALIGNMENT_THRESHOLD) {
            offSince = Constant::NO_VALUE;
        } else if (offSince == Constant::NO_VALUE) {
            offSince = position;
        }
        if (!believe) {
            Continue(std::move(sound), time - position);
            return true;
        }
        if (boost::intrusive_ptr<D> rest = corrector.Restart()) FollowOn(std::move(rest));
        if (time > position) {
            // A hole no silence could fill: the sound counts on from its stamp all the same.
            Anchor(time, info);
            Continue(std::move(sound), 0);
            return true;
        }
        boost::intrusive_ptr<D> rest = FromPosition(sound, position);
        if (!rest) {
            // Stamped back: what follows is believed too until the stamps reach the position.
            believing = true;
            return false;
        }
        Anchor(position, info);
        Continue(std::move(rest), 0);
        return true;
    }
}

template <class D>
void LinePlacement<D>::Anchor(long long at, const Proc::SampleInfo& info)
{
    anchorTime = at;
    countedMicros = 0;
    countedRest = info.sampleRate / 2;  // to the nearest microsecond
    stepSamples = 0;
    anchorInfo = info;
    position = at;
}

template <class D>
std::size_t LinePlacement<D>::Holding() const
{
    std::size_t real = 0;
    for (std::size_t i = 0; i < readyCount; ++i) real += ready[(readyFirst + i) % READY]->IsFiller() ? 0 : 1;
    return real;
}

template <class D>
void LinePlacement<D>::Filled(long long end)
{
    position = std::max(position, end);
    started = true;
    afterFillers = true;
}

template class LinePlacement<Proc::IDataAudio>;
template class LinePlacement<Proc::IDataVideo>;

}  // namespace Quolin::Grabix
