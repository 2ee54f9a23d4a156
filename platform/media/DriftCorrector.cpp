#include "platform/media/DriftCorrector.h"

#include <cmath>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

// The stretch is set as so many samples more over this many seconds of sound out; it is set
// again with every piece, long before that span is over.
constexpr int COMPENSATION_SECONDS = 10;

}  // namespace

DriftCorrector::DriftCorrector(int outRate) : outRate(outRate) {}

DriftCorrector::~DriftCorrector() { Close(); }

void DriftCorrector::Close() { swr_free(&resampler); }

void DriftCorrector::Open(const IDataAudio& sound)
{
    const AVFrame* frame = sound.GetAVFrame();
    const int rate = outRate > 0 ? outRate : frame->sample_rate;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    // FFmpeg 5.1 takes the layouts as writable, without writing them.
    AVChannelLayout layout = frame->ch_layout;
    CheckFFmpeg(swr_alloc_set_opts2(&resampler, &layout, format, rate, &layout, format, frame->sample_rate, 0, nullptr),
                "Cannot stretch sound", {});
    // Resampling also between equal rates, so that the rate can follow the control.
    CheckFFmpeg(av_opt_set_int(resampler, "flags", SWR_FLAG_RESAMPLE, 0), "Cannot stretch sound", {});
    CheckFFmpeg(swr_init(resampler), "Cannot stretch sound", {});
}

void DriftCorrector::Begin(const AVFrame& samples)
{
    if (hasInfo) Restart();
    info = SampleInfo{samples.sample_rate, samples.ch_layout.nb_channels, static_cast<SampleFmt>(samples.format)};
    hasInfo = true;
    pieceSamples = 0;
}

boost::intrusive_ptr<IDataAudio> DriftCorrector::Stretch(const IDataAudio& sound, double stretch)
{
    if (!resampler) Open(sound);
    const int rate = outRate > 0 ? outRate : info.sampleRate;
    const int distance = COMPENSATION_SECONDS * rate;
    CheckFFmpeg(swr_set_compensation(resampler, static_cast<int>(std::lround(stretch * distance)), distance),
                "Cannot stretch sound", {});
    return Convert(sound.GetAVFrame(), sound.GetSampleCount());
}

boost::intrusive_ptr<IDataAudio> DriftCorrector::Restart()
{
    control.Restart();
    hasInfo = false;
    pieceSamples = 0;
    if (!resampler) return nullptr;
    boost::intrusive_ptr<IDataAudio> rest = Convert(nullptr, 0);
    Close();
    return rest;
}

boost::intrusive_ptr<IDataAudio> DriftCorrector::Convert(const AVFrame* input, int count)
{
    const int capacity = CheckFFmpeg(swr_get_out_samples(resampler, count), "Cannot stretch sound", {});
    if (capacity < 1) return nullptr;
    const int rate = outRate > 0 ? outRate : info.sampleRate;
    auto out = DataAudioFF::CreateBySampleCount(SampleInfo{rate, info.channels, info.format}, capacity);
    // A frame of this corrector's own: nobody else holds it yet.
    AVFrame* samples = const_cast<AVFrame*>(out->GetAVFrame());
    const int made = CheckFFmpeg(swr_convert(resampler, samples->extended_data, capacity,
                                             input ? const_cast<const uint8_t**>(input->extended_data) : nullptr, count),
                                 "Cannot stretch sound", {});
    if (made < 1) return nullptr;
    samples->nb_samples = made;
    samples->pts = pts;
    out->SetDuration(AudioDuration(made, rate));
    return out;
}

long long DriftCorrector::ResamplerDelay() const { return swr_get_delay(resampler, 1'000'000); }

}  // namespace Quolin::Proc
