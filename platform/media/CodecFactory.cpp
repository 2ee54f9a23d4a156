// The codec factory: which libavcodec encoders exist and can be opened here, and encoded
// streams made with them.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "platform/media/CodecFactory.h"
#include "platform/media/EncodedStream.h"
#include "platform/media/FFmpegLog.h"
#include "platform/media/IFormatCodec.h"

namespace Quolin::Proc {

namespace {

// Hardware codecs need a device, and experimental ones a flag that a recording must not set.
constexpr int UNUSABLE_CAPABILITIES = AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID | AV_CODEC_CAP_EXPERIMENTAL;

// An encoder with hardware configurations works only on its device; a decoder with them
// merely can use one.
bool IsSoftware(const AVCodec* codec, bool encoder)
{
    return !(codec->capabilities & UNUSABLE_CAPABILITIES) && !(encoder && avcodec_get_hw_config(codec, 0));
}

// Opens the encoder on a small picture or a short sound: a wrapper whose library is missing
// (an OpenMAX encoder without its driver) is listed by FFmpeg all the same.
bool CanOpen(const AVCodec* codec)
{
    SilenceFFmpegLog silence;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return false;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        context->width = 64;
        context->height = 64;
        context->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
        context->time_base = AVRational{1, 25};
        context->framerate = AVRational{25, 1};
    } else if (codec->type == AVMEDIA_TYPE_AUDIO) {
        context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        context->sample_rate = codec->supported_samplerates ? codec->supported_samplerates[0] : 48000;
        for (const int* rate = codec->supported_samplerates; rate && *rate; ++rate) {
            if (*rate == 48000) context->sample_rate = 48000;
        }
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&context->ch_layout, codec->ch_layouts ? codec->ch_layouts : &stereo);
        context->bit_rate = 128000;
        context->time_base = AVRational{1, context->sample_rate};
    }
    context->thread_count = 1;
    const bool opened = avcodec_open2(context, codec, nullptr) >= 0;
    avcodec_free_context(&context);
    return opened;
}

class CodecFactory final : public virtual ICodecFactory {
public:
    std::vector<std::string> GetImplNames(const std::string& codecId, int, bool encoders) override
    {
        std::vector<std::string> names;
        for (const AVCodec* codec : Usable(codecId, encoders)) names.emplace_back(codec->name);
        return names;
    }

    boost::intrusive_ptr<IEncodedStream> CreateAudioEncoder(const boost::intrusive_ptr<IStreamAudio>& source,
                                                            const Core::Property& settings) override
    {
        if (!source) throw std::invalid_argument("An audio encoder needs a source stream");
        return CreateAudioEncodedStream(source, EncoderFor(settings, AVMEDIA_TYPE_AUDIO), settings);
    }

    boost::intrusive_ptr<IEncodedStream> CreateVideoEncoder(const boost::intrusive_ptr<IStreamVideo>& source,
                                                            const Core::Property& settings) override
    {
        if (!source) throw std::invalid_argument("A video encoder needs a source stream");
        return CreateVideoEncodedStream(source, EncoderFor(settings, AVMEDIA_TYPE_VIDEO), settings);
    }

    void SetHiddenEncoders(const std::vector<std::string>& encoderNames) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        hidden.clear();
        hidden.insert(encoderNames.begin(), encoderNames.end());
    }

private:
    // The codecs for codecId, FFmpeg's preferred one first.
    std::vector<const AVCodec*> Usable(const std::string& codecId, bool encoders)
    {
        std::vector<const AVCodec*> found;
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(codecId.c_str());
        if (!descriptor) return found;
        const AVCodec* preferred = encoders ? avcodec_find_encoder(descriptor->id) : avcodec_find_decoder(descriptor->id);
        if (preferred) found.push_back(preferred);
        void* iterator = nullptr;
        while (const AVCodec* codec = av_codec_iterate(&iterator)) {
            if (codec->id == descriptor->id && codec != preferred &&
                (encoders ? av_codec_is_encoder(codec) : av_codec_is_decoder(codec))) {
                found.push_back(codec);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const AVCodec* codec) {
                                       return !IsSoftware(codec, encoders) || (encoders && (hidden.count(codec->name) || !Opens(codec)));
                                   }),
                    found.end());
        return found;
    }

    // Called with mutex held: trying an encoder out takes a few milliseconds, once.
    bool Opens(const AVCodec* codec)
    {
        auto known = opens.find(codec);
        if (known == opens.end()) known = opens.emplace(codec, CanOpen(codec)).first;
        return known->second;
    }

    const AVCodec* EncoderFor(const Core::Property& settings, AVMediaType type)
    {
        const Core::Property* idNode = settings.FindChild(IFormatCodec::TAG_CODEC_ID);
        const std::string codecId = idNode ? idNode->GetString() : std::string();
        const std::vector<const AVCodec*> usable = Usable(codecId, true);
        if (usable.empty() || usable.front()->type != type) {
            throw std::invalid_argument("No " + std::string(av_get_media_type_string(type)) + " encoder for the codec '" +
                                        codecId + "'");
        }
        return usable.front();
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    std::mutex mutex;
    std::set<std::string> hidden;               // guarded by mutex
    std::map<const AVCodec*, bool> opens;       // guarded by mutex; what CanOpen found
};

}  // namespace

boost::intrusive_ptr<ICodecFactory> CreateCodecFactory() { return new CodecFactory; }

}  // namespace Quolin::Proc
