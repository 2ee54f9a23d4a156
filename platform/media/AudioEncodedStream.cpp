// Audio: source frames -> libswresample (when the encoder wants another layout) -> a sample
// FIFO that cuts the encoder's fixed frame size -> libavcodec.
//
// No sample is dropped or repeated on this path: every sample read goes through the FIFO,
// the resampler's delay is drained at the end and the last partial frame is sent as it is
// (or padded with silence for an encoder that takes only whole frames). Time stamps count
// samples from the first frame's time, so that they are exact; a source that skips ahead
// (it lost frames) gets the gap filled with silence, so that the sound stays in sync with
// the pictures.
//
// Sound that meets silence made up for lost sound (the source's fillers, or the gaps filled
// here) is faded out before it and in after it, so that a gap does not click: the last few
// milliseconds of samples stay in the FIFO until the next frame tells whether they are.

#include <algorithm>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/EncodedStream.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/MediaError.h"
#include "platform/media/SoundFade.h"

namespace Quolin::Proc {

namespace {

// Frame size for encoders that take any number of samples (PCM).
constexpr int VARIABLE_FRAME_SAMPLES = 1024;
// A source frame this much later than the samples so far are long marks a gap (us). Less
// would take the jitter of capture time stamps for lost sound.
constexpr long long GAP_TOLERANCE = 200000;
constexpr AVRational MICROSECONDS{1, 1000000};

AVSampleFormat ChooseSampleFormat(const AVCodec* codec, AVSampleFormat source)
{
    if (!codec->sample_fmts) return source;
    const AVSampleFormat planar = av_get_planar_sample_fmt(source);
    const AVSampleFormat packed = av_get_packed_sample_fmt(source);
    for (const AVSampleFormat wanted : {source, planar, packed}) {
        for (const AVSampleFormat* format = codec->sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format) {
            if (*format == wanted) return wanted;
        }
    }
    return codec->sample_fmts[0];
}

int ChooseSampleRate(const AVCodec* codec, int wanted)
{
    if (!codec->supported_samplerates) return wanted;
    int above = 0, highest = 0;
    for (const int* rate = codec->supported_samplerates; *rate; ++rate) {
        if (*rate == wanted) return wanted;
        if (*rate > wanted && (above == 0 || *rate < above)) above = *rate;
        highest = std::max(highest, *rate);
    }
    return above ? above : highest;
}

// The source's own layout when the encoder takes it, else one with as many channels, else
// the largest one with fewer (a downmix), else the encoder's first.
const AVChannelLayout* ChooseListedLayout(const AVCodec* codec, const AVChannelLayout& wanted)
{
    const AVChannelLayout* sameCount = nullptr;
    const AVChannelLayout* fewer = nullptr;
    for (const AVChannelLayout* layout = codec->ch_layouts; layout->nb_channels; ++layout) {
        if (av_channel_layout_compare(layout, &wanted) == 0) return layout;
        if (layout->nb_channels == wanted.nb_channels && !sameCount) sameCount = layout;
        if (layout->nb_channels < wanted.nb_channels && (!fewer || layout->nb_channels > fewer->nb_channels)) {
            fewer = layout;
        }
    }
    if (sameCount) return sameCount;
    return fewer ? fewer : codec->ch_layouts;
}

void ChooseLayout(const AVCodec* codec, int channels, AVChannelLayout* chosen)
{
    AVChannelLayout wanted;
    av_channel_layout_default(&wanted, channels);
    const int result = av_channel_layout_copy(chosen, codec->ch_layouts ? ChooseListedLayout(codec, wanted) : &wanted);
    av_channel_layout_uninit(&wanted);
    CheckFFmpeg(result, "Cannot set up audio", {});
}

class AudioEncodedStream final : public EncodedStreamBase<IStreamAudio> {
public:
    AudioEncodedStream(const boost::intrusive_ptr<IStreamAudio>& source, const AVCodec* codec,
                       const Core::Property& settings)
        : EncodedStreamBase(source, codec, settings)
    {
        sendFrame = av_frame_alloc();
        if (!sendFrame) throw std::bad_alloc();
    }

    ~AudioEncodedStream() override
    {
        av_frame_free(&sendFrame);
        if (fifo) av_audio_fifo_free(fifo);
        swr_free(&resampler);
        av_channel_layout_uninit(&resamplerInput.layout);
        FreeConversionBuffer();
        if (silence) av_freep(&silence[0]);
        av_freep(&silence);
    }

    AVMediaType GetMediaType() const override { return AVMEDIA_TYPE_AUDIO; }

    void Open(bool globalHeader) override
    {
        const auto format = source->GetFormatCodec();
        if (!format) throw std::invalid_argument("The audio source has no format");
        const SampleInfo info = format->GetSampleInfo();
        if (info.sampleRate <= 0 || info.channels <= 0 || !av_get_sample_fmt_name(ToAVSampleFormat(info.format))) {
            throw std::invalid_argument("The audio source's format gives no sample rate, channels or sample format");
        }
        const Core::Property* rate = settings.FindChild(IFormatCodecAudio::TAG_SAMPLE_RATE);
        const Core::Property* channels = settings.FindChild(IFormatCodecAudio::TAG_CHANNELS);
        const int wantedRate = rate && rate->GetInt() > 0 ? rate->GetInt() : info.sampleRate;
        const int wantedChannels = channels && channels->GetInt() > 0 ? channels->GetInt() : info.channels;

        context->sample_fmt = ChooseSampleFormat(codec, ToAVSampleFormat(info.format));
        context->sample_rate = ChooseSampleRate(codec, wantedRate);
        ChooseLayout(codec, wantedChannels, &context->ch_layout);
        context->time_base = AVRational{1, context->sample_rate};
        OpenContext(globalHeader);

        frameSize = context->frame_size > 0 ? context->frame_size : VARIABLE_FRAME_SAMPLES;
        fadeSamples = FadeSamples(context->sample_rate);
        acceptsShortFrame = codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        fifo = av_audio_fifo_alloc(context->sample_fmt, context->ch_layout.nb_channels, frameSize * 4);
        if (!fifo) throw std::bad_alloc();
        sendFrame->format = context->sample_fmt;
        sendFrame->sample_rate = context->sample_rate;
        sendFrame->nb_samples = frameSize;
        CheckFFmpeg(av_channel_layout_copy(&sendFrame->ch_layout, &context->ch_layout), "Cannot set up audio", {});
        CheckFFmpeg(av_frame_get_buffer(sendFrame, 0), "Cannot set up audio", {});
    }

    bool EncodeNext(IPacketSink& sink) override
    {
        const boost::intrusive_ptr<IDataAudio> data = NextFrame();
        if (!data) return false;
        const AVFrame* input = data->GetAVFrame();
        const int rate = context->sample_rate;
        const bool filler = data->IsFiller();
        if (!started) {
            started = true;
            firstTime = data->GetTime();
            nextPts = av_rescale_q(firstTime, MICROSECONDS, context->time_base);
        } else {
            const long long expected = firstTime + av_rescale(samplesQueued, 1000000, rate);
            const long long gap = data->GetTime() - expected;
            if (gap > GAP_TOLERANCE) {
                if (!lastFiller) FadeFifo(std::max(0, av_audio_fifo_size(fifo) - fadeSamples), Fade::Out);
                QueueSilence(av_rescale(gap, rate, 1000000));
                lastFiller = true;
            }
            if (filler && !lastFiller) FadeFifo(std::max(0, av_audio_fifo_size(fifo) - fadeSamples), Fade::Out);
        }
        const int before = av_audio_fifo_size(fifo);
        QueueSamples(input);
        if (!filler && lastFiller) FadeFifo(before, Fade::In);
        lastFiller = filler;
        // The last samples wait for the next frame, which may fade them out.
        while (av_audio_fifo_size(fifo) >= frameSize + fadeSamples) SendFromFifo(frameSize, sink);
        return true;
    }

    void Flush(IPacketSink& sink) override
    {
        if (resampler) DrainResampler();
        while (const int queued = av_audio_fifo_size(fifo)) {
            int count = std::min(queued, frameSize);
            if (count < frameSize && !acceptsShortFrame) {
                QueueSilence(frameSize - count);
                count = frameSize;
            }
            SendFromFifo(count, sink);
        }
        Send(nullptr, sink);
    }

private:
    struct InputLayout {
        int format = AV_SAMPLE_FMT_NONE;
        int rate = 0;
        AVChannelLayout layout{};
    };

    bool MatchesEncoder(const AVFrame* input) const
    {
        return input->format == context->sample_fmt && input->sample_rate == context->sample_rate &&
               av_channel_layout_compare(&input->ch_layout, &context->ch_layout) == 0;
    }

    bool MatchesResampler(const AVFrame* input) const
    {
        return input->format == resamplerInput.format && input->sample_rate == resamplerInput.rate &&
               av_channel_layout_compare(&input->ch_layout, &resamplerInput.layout) == 0;
    }

    void QueueSamples(const AVFrame* input)
    {
        if (resampler && !MatchesResampler(input)) {
            // The source changed its layout: what the old resampler holds comes first.
            DrainResampler();
            swr_free(&resampler);
        }
        if (!resampler && MatchesEncoder(input)) {
            Write(reinterpret_cast<void* const*>(input->extended_data), input->nb_samples);
            return;
        }
        if (!resampler) OpenResampler(input);
        const int capacity = swr_get_out_samples(resampler, input->nb_samples);
        if (capacity < 0) throw MediaError("Cannot convert audio for " + Describe(), {}, capacity);
        ReserveConversionBuffer(capacity);
        const int converted = swr_convert(resampler, conversion, capacity,
                                          const_cast<const uint8_t**>(input->extended_data), input->nb_samples);
        if (converted < 0) throw MediaError("Cannot convert audio for " + Describe(), {}, converted);
        Write(reinterpret_cast<void* const*>(conversion), converted);
    }

    void OpenResampler(const AVFrame* input)
    {
        CheckFFmpeg(swr_alloc_set_opts2(&resampler, &context->ch_layout, context->sample_fmt, context->sample_rate,
                                        const_cast<AVChannelLayout*>(&input->ch_layout),
                                        static_cast<AVSampleFormat>(input->format),
                                        input->sample_rate, 0, nullptr),
                    ("Cannot convert audio for " + Describe()).c_str(), {});
        CheckFFmpeg(swr_init(resampler), ("Cannot convert audio for " + Describe()).c_str(), {});
        resamplerInput.format = input->format;
        resamplerInput.rate = input->sample_rate;
        av_channel_layout_uninit(&resamplerInput.layout);
        CheckFFmpeg(av_channel_layout_copy(&resamplerInput.layout, &input->ch_layout), "Cannot convert audio", {});
    }

    void DrainResampler()
    {
        for (;;) {
            const int capacity = CheckFFmpeg(swr_get_out_samples(resampler, 0), ("Cannot convert audio for " + Describe()).c_str(), {});
            if (capacity == 0) return;
            ReserveConversionBuffer(capacity);
            const int converted = swr_convert(resampler, conversion, capacity, nullptr, 0);
            CheckFFmpeg(converted, ("Cannot convert audio for " + Describe()).c_str(), {});
            if (converted == 0) return;
            Write(reinterpret_cast<void* const*>(conversion), converted);
        }
    }

    // Fades fadeSamples samples of the FIFO from sample from on (as far as there are any).
    void FadeFifo(int from, Fade fade)
    {
        const int queued = av_audio_fifo_size(fifo);
        const int count = std::min(fadeSamples, queued - from);
        if (count <= 0) return;
        uint8_t** samples = nullptr;
        const int channels = context->ch_layout.nb_channels;
        CheckFFmpeg(av_samples_alloc_array_and_samples(&samples, nullptr, channels, queued, context->sample_fmt, 0),
                    "Cannot set up audio", {});
        const int read = av_audio_fifo_read(fifo, reinterpret_cast<void**>(samples), queued);
        if (read == queued) FadeSamples(samples, context->sample_fmt, channels, from, count, fade);
        const int written = read > 0 ? av_audio_fifo_write(fifo, reinterpret_cast<void**>(samples), read) : read;
        av_freep(&samples[0]);
        av_freep(&samples);
        if (const int error = ShortfallError(read, queued)) throw MediaError("Cannot read audio for " + Describe(), {}, error);
        if (const int error = ShortfallError(written, read)) throw MediaError("Cannot queue audio for " + Describe(), {}, error);
    }

    void QueueSilence(long long count)
    {
        if (!silence) {
            CheckFFmpeg(av_samples_alloc_array_and_samples(&silence, nullptr, context->ch_layout.nb_channels, frameSize,
                                                           context->sample_fmt, 0),
                        "Cannot set up audio", {});
            av_samples_set_silence(silence, 0, frameSize, context->ch_layout.nb_channels, context->sample_fmt);
        }
        while (count > 0) {
            const int chunk = static_cast<int>(std::min<long long>(count, frameSize));
            Write(reinterpret_cast<void* const*>(silence), chunk);
            count -= chunk;
        }
    }

    void Write(void* const* planes, int count)
    {
        if (count <= 0) return;
        const int written = av_audio_fifo_write(fifo, const_cast<void**>(planes), count);
        if (written == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (const int error = ShortfallError(written, count)) throw MediaError("Cannot queue audio for " + Describe(), {}, error);
        samplesQueued += count;
    }

    void SendFromFifo(int count, IPacketSink& sink)
    {
        // The encoder may still hold the last frame's buffer: then this gives a fresh one.
        sendFrame->nb_samples = frameSize;
        CheckFFmpeg(av_frame_make_writable(sendFrame), "Cannot set up audio", {});
        const int read = av_audio_fifo_read(fifo, reinterpret_cast<void**>(sendFrame->extended_data), count);
        // A short read would send the samples of an earlier frame again.
        if (const int error = ShortfallError(read, count)) throw MediaError("Cannot read audio for " + Describe(), {}, error);
        sendFrame->nb_samples = count;
        sendFrame->pts = nextPts;
        nextPts += count;
        Send(sendFrame, sink);
    }

    void ReserveConversionBuffer(int samples)
    {
        if (samples <= conversionCapacity) return;
        FreeConversionBuffer();
        const int capacity = std::max(samples, conversionCapacity * 2);
        CheckFFmpeg(av_samples_alloc_array_and_samples(&conversion, nullptr, context->ch_layout.nb_channels, capacity,
                                                       context->sample_fmt, 0),
                    "Cannot set up audio", {});
        conversionCapacity = capacity;
    }

    void FreeConversionBuffer()
    {
        if (conversion) av_freep(&conversion[0]);
        av_freep(&conversion);
        conversionCapacity = 0;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    AVFrame* sendFrame = nullptr;     // the frame handed to the encoder; reused
    AVAudioFifo* fifo = nullptr;      // samples in the encoder's format, not yet sent
    SwrContext* resampler = nullptr;  // only while the source's layout differs from the encoder's
    InputLayout resamplerInput;       // what resampler converts from
    uint8_t** conversion = nullptr;   // resampler output
    int conversionCapacity = 0;
    uint8_t** silence = nullptr;      // frameSize silent samples, made when first needed
    int frameSize = 0;
    bool acceptsShortFrame = false;
    int fadeSamples = 1;         // how long a fade lasts, in samples
    bool lastFiller = false;     // the samples queued last are made-up silence
    bool started = false;
    long long firstTime = 0;     // us, of the first frame
    long long samplesQueued = 0; // samples put into the FIFO, silence included
    int64_t nextPts = 0;         // in 1/sample rate
};

}  // namespace

boost::intrusive_ptr<IEncodedStream> CreateAudioEncodedStream(const boost::intrusive_ptr<IStreamAudio>& source,
                                                              const AVCodec* codec, const Core::Property& settings)
{
    return new AudioEncodedStream(source, codec, settings);
}

}  // namespace Quolin::Proc
