/*
 * Builds filler frames as references to one cached payload per object, each with its own times and
 * filler mark. For sound, Make and Hole turn a time span into a sample count, and Silence hands
 * out that many samples of the cached buffer, growing it first when it is too short. For pictures,
 * Make paints one on first use and clones it from then on. The cache changes without a lock, so
 * calls must not overlap.
 */
#include "CaptureUtil/CaptureStream/CaptureStreamBase/FillerFrames.h"

#include <algorithm>
#include <climits>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"

namespace Quolin::Grabix {

namespace {

// Filler frames need a period of at least one microsecond per sample.
constexpr int MAX_FILLER_SAMPLE_RATE = 1'000'000;

}  // namespace

boost::intrusive_ptr<Proc::IDataAudio> FillerFrames<Proc::IDataAudio>::Make(long long time, long long duration)
{
    const int sampleRate = format ? format->GetSampleRate() : 0;
    // A higher rate would round samplePeriod down to 0, and the division by it would fail.
    if (sampleRate < 1 || sampleRate > MAX_FILLER_SAMPLE_RATE) return nullptr;
    const long long samplePeriod = 1'000'000 / sampleRate;
    // At 48000 Hz the period is 20 us, so 30'000 us gives 1500 samples.
    return Silence(std::clamp<long long>(duration / samplePeriod, 1, INT_MAX), time);
}

boost::intrusive_ptr<Proc::IDataAudio> FillerFrames<Proc::IDataAudio>::Hole(long long time, long long end, long long limit)
{
    const int sampleRate = format ? format->GetSampleRate() : 0;
    if (sampleRate < 1) return nullptr;
    const long long hole = std::min(end - time, limit);
    // At 48000 Hz, 10 us rounds to 0 samples and gives null, 11 us to 1.
    const long long samples = av_rescale_rnd(hole, sampleRate, 1'000'000, AV_ROUND_NEAR_INF);
    if (samples < 1 || samples > INT_MAX) return nullptr;
    boost::intrusive_ptr<Proc::IDataAudio> filler = Silence(samples, time);
    // Up to the sound exactly, however the samples round.
    if (hole == end - time) filler->SetDuration(hole);
    return filler;
}

boost::intrusive_ptr<Proc::IDataAudio> FillerFrames<Proc::IDataAudio>::Silence(long long samples, long long time)
{
    // As large as the largest filler so far: a filler then costs no samples of its own, also
    // when it fills a hole of many frames.
    if (!silence || silence->GetSampleCount() < samples) {
        // Reads format unchecked: both callers have returned already when it is null.
        auto larger = Proc::DataAudioFF::CreateBySampleCount(format->GetSampleInfo(), static_cast<int>(samples));
        larger->Clear();
        silence = std::move(larger);
    }
    AVFrame* part = av_frame_clone(silence->GetAVFrame());
    if (!part) throw std::bad_alloc();
    // Shortens the clone's count only; the cached frame keeps its full length.
    part->nb_samples = static_cast<int>(samples);
    boost::intrusive_ptr<Proc::DataAudioFF> filler;
    try {
        filler = Proc::DataAudioFF::Wrap(part);
    } catch (...) {
        av_frame_free(&part);
        throw;
    }
    av_frame_free(&part);
    filler->SetTime(time);
    filler->SetFiller(true);
    return filler;
}

boost::intrusive_ptr<Proc::IDataVideo> FillerFrames<Proc::IDataVideo>::Make(long long time, long long duration)
{
    if (!format) return nullptr;
    if (!blackPicture) {
        auto video = Proc::DataVideoFF::Create(format->GetPixelFormat(), format->GetFrameInfo(), nullptr);
        video->Fill(Proc::Color{0, 0, 0, 0});
        blackPicture = std::move(video);
    }
    // Shallow, so the times set below stay off the cached picture.
    boost::intrusive_ptr<Proc::IDataVideo> filler = blackPicture->Clone(false);
    filler->SetTime(time);
    filler->SetDuration(duration);
    filler->SetFiller(true);
    return filler;
}

}  // namespace Quolin::Grabix
