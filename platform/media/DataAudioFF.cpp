/*
 * Makes audio frame objects over AVFrames, either with newly allocated buffers or on a new
 * reference to an existing frame. Both ways end in a FramePayload that the frame object holds,
 * with a duration worked out by AudioDuration. Clones either share that payload or get a deep copy
 * of it, while time, duration and filler mark belong to each object. The objects' own memory comes
 * from FrameFreeList, through the class's operator new and delete.
 */
#include "platform/media/DataAudioFF.h"

#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "platform/media/FrameFreeList.h"

namespace Quolin::Proc {

void* DataAudioFF::operator new(std::size_t size) { return FrameFreeList<DataAudioFF>::Allocate(size); }

void DataAudioFF::operator delete(void* block, std::size_t size) noexcept { FrameFreeList<DataAudioFF>::Free(block, size); }

// For example, 72000 samples at 48000 Hz give 1 whole second and 24000 samples over: 1000000 +
// 24000 * 1000000 / 48000 = 1500000. 1024 samples at the same rate give 0 + 21333, the fraction
// dropped.
long long AudioDuration(long long sampleCount, int sampleRate) noexcept
{
    if (sampleRate <= 0) return 0;
    // Whole seconds and the rest apart, so that no product overflows before the division.
    return sampleCount / sampleRate * 1000000LL + sampleCount % sampleRate * 1000000LL / sampleRate;
}

boost::intrusive_ptr<DataAudioFF> DataAudioFF::CreateBySampleCount(const SampleInfo& info, int sampleCount)
{
    // av_get_sample_fmt_name gives null for a format FFmpeg does not know, so such a format is
    // refused before anything is allocated.
    if (info.sampleRate <= 0 || info.channels <= 0 || info.channels > 64 || sampleCount < 1 ||
        !av_get_sample_fmt_name(ToAVSampleFormat(info.format))) {
        throw std::invalid_argument("Cannot make an audio frame of this sample format");
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw std::bad_alloc();
    frame->format = ToAVSampleFormat(info.format);
    frame->sample_rate = info.sampleRate;
    frame->nb_samples = sampleCount;
    av_channel_layout_default(&frame->ch_layout, info.channels);
    // Format, sample count and channel layout must be set by now, since the buffer sizes follow
    // from them. No payload holds the frame yet, so a failure has to free it here.
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        throw std::bad_alloc();
    }
    boost::intrusive_ptr<FramePayload> payload(new FramePayload(frame));
    return new DataAudioFF(std::move(payload), 0, AudioDuration(sampleCount, info.sampleRate));
}

boost::intrusive_ptr<DataAudioFF> DataAudioFF::Wrap(const AVFrame* source)
{
    if (!source || source->sample_rate <= 0 || source->nb_samples < 1) {
        throw std::invalid_argument("Cannot wrap an AVFrame without samples");
    }
    AVFrame* frame = av_frame_clone(source);
    if (!frame) throw std::bad_alloc();
    boost::intrusive_ptr<FramePayload> payload(new FramePayload(frame));
    return new DataAudioFF(std::move(payload), 0, AudioDuration(frame->nb_samples, frame->sample_rate));
}

boost::intrusive_ptr<IDataAudio> DataAudioFF::Clone(bool deep) const
{
    // A shallow clone points at the same payload, so a change to the samples through one object
    // shows in the other.
    boost::intrusive_ptr<FramePayload> payload = deep ? new FramePayload(DeepCopyFrame(Frame())) : Payload();
    boost::intrusive_ptr<DataAudioFF> copy(new DataAudioFF(std::move(payload), GetTime(), GetDuration()));
    // The constructor takes no filler mark and a new object starts with false, so it is carried
    // over here.
    copy->SetFiller(IsFiller());
    return copy;
}

void DataAudioFF::Clear()
{
    // The samples are overwritten in place, so shallow clones of this frame fall silent with it.
    AVFrame* frame = Frame();
    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(frame->format));
}

int DataAudioFF::GetSampleCount() const { return Frame()->nb_samples; }

SampleInfo DataAudioFF::GetSampleInfo() const
{
    const AVFrame* frame = Frame();
    return SampleInfo{frame->sample_rate, frame->ch_layout.nb_channels, static_cast<SampleFmt>(frame->format)};
}

}  // namespace Quolin::Proc
