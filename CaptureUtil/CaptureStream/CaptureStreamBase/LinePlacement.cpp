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
bool LinePlacement<D>::Take(const boost::intrusive_ptr<D>& frame, bool /*afterLoss*/)
{
    const long long time = frame->GetTime();
    const bool following = started && !afterFillers && std::llabs(time - position) < STAMP_WOBBLE;
    if (!following && started && time > position) {
        if constexpr (!IS_VIDEO<D>) {
            // Silence up to it first (Next).
            waiting = frame;
            holeUntil = time;
            return true;
        }
    }
    boost::intrusive_ptr<D> placed = following && time + frame->GetDuration() > position ? frame : FromPosition(frame, position);
    if (!placed) return false;
    Place(std::move(placed));
    return true;
}

template <class D>
void LinePlacement<D>::Place(boost::intrusive_ptr<D> frame)
{
    position = frame->GetTime() + frame->GetDuration();
    started = true;
    afterFillers = false;
    ready.push_back(std::move(frame));
}

template <class D>
boost::intrusive_ptr<D> LinePlacement<D>::Next()
{
    if (ready.empty() && waiting) {
        if (boost::intrusive_ptr<D> silence = fillers.Hole(position, holeUntil, holeLimit)) {
            Place(std::move(silence));
        }
        if (ready.empty() || position >= holeUntil) {
            // The hole is filled (or cannot be): the frame follows on from it.
            Place(std::move(waiting));
            waiting.reset();
        }
    }
    if (ready.empty()) return nullptr;
    boost::intrusive_ptr<D> next = std::move(ready.front());
    ready.pop_front();
    return next;
}

template <class D>
std::size_t LinePlacement<D>::Holding() const
{
    return (waiting ? 1 : 0) +
           static_cast<std::size_t>(std::count_if(ready.begin(), ready.end(), [](const auto& frame) { return !frame->IsFiller(); }));
}

template <class D>
void LinePlacement<D>::Filled(long long end)
{
    position = end;
    started = true;
    afterFillers = true;
}

template class LinePlacement<Proc::IDataAudio>;
template class LinePlacement<Proc::IDataVideo>;

}  // namespace Quolin::Grabix
