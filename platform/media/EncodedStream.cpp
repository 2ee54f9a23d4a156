/*
 * Runs a libavcodec encoder over a source stream: frames are pulled, sent to the encoder, and the
 * packets that come out go to a sink. Settings become context fields or dictionary options and
 * must be in place before the context is opened. Frames read ahead wait in a queue that is emptied
 * before the source is asked again, so encoding order matches source order. One packet object is
 * reused for all output.
 */
#include "platform/media/EncodedStream.h"

#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include <glog/logging.h>

#include "platform/media/IFormatCodec.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

// A prefix test, so libx264rgb matches as well, while libx265 does not.
bool IsX264(const AVCodec* codec) { return std::string(codec->name).rfind("libx264", 0) == 0; }

}  // namespace

template <class T>
EncodedStreamBase<T>::EncodedStreamBase(boost::intrusive_ptr<T> source, const AVCodec* codec, Core::Property settings)
    : source(std::move(source)), codec(codec), settings(std::move(settings))
{
    context = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    // The destructor does not run when a constructor throws, so whichever allocation succeeded is
    // released here; both free calls accept a null pointer.
    if (!context || !packet) {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        throw std::bad_alloc();
    }
}

template <class T>
EncodedStreamBase<T>::~EncodedStreamBase()
{
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

template <class T>
std::string EncodedStreamBase<T>::GetEncoderName() const
{
    return codec->name;
}

template <class T>
std::string EncodedStreamBase<T>::Describe() const
{
    return std::string("the ") + codec->name + " encoder";
}

template <class T>
void EncodedStreamBase<T>::ApplyRateControl(AVDictionary** options)
{
    const Core::Property* quality = settings.FindChild(IFormatCodec::TAG_QUALITY);
    const Core::Property* modeNode = settings.FindChild(IFormatCodec::TAG_BITRATE_MODE);
    const Core::Property* bitrateNode = settings.FindChild(IFormatCodec::TAG_BITRATE);
    const std::string mode = modeNode ? modeNode->GetString() : std::string();
    const long long bitrate = bitrateNode ? bitrateNode->GetInt64() : 0;
    const bool video = codec->type == AVMEDIA_TYPE_VIDEO;

    // q as a fixed quality: x264's own scale (crf) or a fixed one (qp), and libavcodec's
    // qscale for every other encoder.
    auto fixQuality = [&](const char* x264Option) {
        // Reads quality without a check, so call this only where quality is known to be non-null
        // and to have a value.
        const int q = quality->GetInt();
        if (IsX264(codec)) {
            CheckFFmpeg(av_dict_set_int(options, x264Option, q, 0), ("Cannot set up " + Describe()).c_str(), {});
        } else {
            context->flags |= AV_CODEC_FLAG_QSCALE;
            // global_quality is in lambda units: with FF_QP2LAMBDA at 118, a q of 23 becomes 2714.
            context->global_quality = q * FF_QP2LAMBDA;
        }
    };

    // In VBR mode quality wins over bitrate; in any other mode a positive bitrate wins and quality
    // is the fallback. With neither, the encoder keeps its defaults.
    if (mode == IFormatCodec::TAG_BITRATE_MODE_VBR) {
        if (quality && quality->HasValue()) {
            fixQuality("crf");
        } else if (bitrate > 0) {
            context->bit_rate = bitrate;
        }
    } else if (bitrate > 0) {
        context->bit_rate = bitrate;
        if (video) {
            context->rc_max_rate = context->rc_min_rate = bitrate;
            // One second's worth of bits, capped because the field is an int: 3000000000 becomes
            // 2147483647.
            context->rc_buffer_size = static_cast<int>(std::min<long long>(bitrate, INT32_MAX));
        }
    } else if (quality && quality->HasValue()) {
        fixQuality("qp");
    }
}

template <class T>
void EncodedStreamBase<T>::OpenContext(bool globalHeader)
{
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    try {
        // Runs before the codec's own options, which therefore replace an equal key such as crf
        // set here.
        ApplyRateControl(&options);
        if (const Core::Property* own = settings.FindChild(IFormatCodec::TAG_CODEC_OPTIONS_ENCODE)) {
            for (const Core::Property& option : own->GetChildren()) {
                if (!option.HasValue()) continue;
                CheckFFmpeg(av_dict_set(&options, option.GetName().c_str(), option.GetString().c_str(), 0),
                            ("Cannot set up " + Describe()).c_str(), {});
            }
        }
    } catch (...) {
        av_dict_free(&options);
        throw;
    }
    const int result = avcodec_open2(context, codec, &options);
    // avcodec_open2 leaves in the dictionary only the entries it did not consume.
    for (const AVDictionaryEntry* unused = nullptr; (unused = av_dict_get(options, "", unused, AV_DICT_IGNORE_SUFFIX));) {
        LOG(WARNING) << Describe() << " does not know the option " << unused->key;
    }
    // Freed before the result is checked, since that check may throw.
    av_dict_free(&options);
    CheckFFmpeg(result, ("Cannot open " + Describe()).c_str(), std::string());
}

template <class T>
long long EncodedStreamBase<T>::ReadAhead()
{
    boost::intrusive_ptr<typename T::DataType> frame = source->GetData();
    if (!frame) return -1;
    // Counted on reading, so NextFrame does not count a queued frame again.
    framesRead.fetch_add(1, std::memory_order_relaxed);
    const long long duration = frame->GetDuration();
    readAhead.push_back(std::move(frame));
    return duration;
}

template <class T>
boost::intrusive_ptr<typename T::DataType> EncodedStreamBase<T>::NextFrame()
{
    if (!readAhead.empty()) {
        boost::intrusive_ptr<typename T::DataType> frame = std::move(readAhead.front());
        readAhead.pop_front();
        return frame;
    }
    boost::intrusive_ptr<typename T::DataType> frame = source->GetData();
    if (frame) framesRead.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

template <class T>
void EncodedStreamBase<T>::Send(const AVFrame* frame, IPacketSink& sink)
{
    int result = avcodec_send_frame(context, frame);
    // AVERROR_EOF means the encoder was already told the end; the loop below still collects what
    // remains.
    if (result < 0 && result != AVERROR_EOF) throw MediaError("Cannot encode with " + Describe(), std::string(), result);
    for (;;) {
        result = avcodec_receive_packet(context, packet);
        // EAGAIN asks for more input, EOF means fully drained. Emptying the encoder each time
        // leaves it ready for the next frame.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) throw MediaError("Cannot encode with " + Describe(), std::string(), result);
        PreparePacket(packet);
        sink.WritePacket(packet);
        // The packet's data is released here, so a sink that needs it later must hold its own
        // reference.
        av_packet_unref(packet);
    }
}

// The member definitions live in this source file, so other files can link only against these two
// instantiations.
template class EncodedStreamBase<IStreamAudio>;
template class EncodedStreamBase<IStreamVideo>;

}  // namespace Quolin::Proc
