// Video: source pictures -> PixelShuffle or libswscale (only when the encoder wants another
// pixel format or size) -> libavcodec. A picture already in the encoder's format is handed over without a
// copy: the encoder gets a new reference to the source's buffers.
//
// A stream with a frame rate is written at that rate: each slot of a frame period gets one
// picture, a lost one's slot repeats the picture before it (cheap for every encoder here: the
// repeat differs from nothing it follows), and a picture whose slot is taken is left out; the
// last picture fills the slots up to its own end (PictureClock). Without a rate the time
// stamps are the pictures' own times in the encoder's time base, strictly increasing.

#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/circular_buffer.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <glog/logging.h>

#include "platform/media/EncodedStream.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/MediaError.h"
#include "platform/media/PictureClock.h"
#include "platform/media/PixelShuffle.h"

namespace Quolin::Proc {

namespace {

// Fine enough for microsecond frame times and the common container time bases; QuickTime
// players warn about time scales beyond 100000.
constexpr AVRational VIDEO_TIME_BASE{1, 90000};
// Frame duration when neither the frame nor the format tells one.
constexpr AVRational FALLBACK_FRAME_RATE{30, 1};
// Frames whose duration waits for their packet: more than any encoder delays.
constexpr size_t MAX_PENDING_DURATIONS = 256;

// H.264 is written as 8-bit 4:2:0, which every player decodes (and the only layout the
// High profile allows).
bool IsH264Layout(AVPixelFormat format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12 ||
           format == AV_PIX_FMT_NV21;
}

bool Lists(const AVCodec* codec, AVPixelFormat format)
{
    for (const AVPixelFormat* listed = codec->pix_fmts; listed && *listed != AV_PIX_FMT_NONE; ++listed) {
        if (*listed == format) return true;
    }
    return false;
}

AVPixelFormat ChoosePixelFormat(const AVCodec* codec, AVPixelFormat source)
{
    if (!codec->pix_fmts) return source;
    // Full-range 4:2:0 is what JPEG pictures are; players expect no other.
    if (codec->id == AV_CODEC_ID_MJPEG && Lists(codec, AV_PIX_FMT_YUVJ420P)) return AV_PIX_FMT_YUVJ420P;
    if (codec->id == AV_CODEC_ID_H264) {
        if (IsH264Layout(source) && Lists(codec, source)) return source;
        if (Lists(codec, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
    }
    if (Lists(codec, source)) return source;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source);
    const int hasAlpha = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA);
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, source, hasAlpha, nullptr);
}

// libswscale takes the range apart from the format: the deprecated full-range "J" formats
// become their plain twin and a full-range flag.
AVPixelFormat ScalerFormat(AVPixelFormat format, bool* fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

// Buffers for converted pictures, reused once the encoder lets go of them, so that a
// recording does not allocate a picture per frame.
class PicturePool {
public:
    PicturePool() = default;
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;
    ~PicturePool() { Reset(); }

    void Allocate(AVFrame* frame, AVPixelFormat format, int width, int height)
    {
        if (format != poolFormat || width != poolWidth || height != poolHeight) Configure(format, width, height);
        frame->format = format;
        frame->width = width;
        frame->height = height;
        for (int plane = 0; plane < 4 && pools[plane]; ++plane) {
            frame->buf[plane] = av_buffer_pool_get(pools[plane]);
            if (!frame->buf[plane]) {
                av_frame_unref(frame);
                throw std::bad_alloc();
            }
            frame->data[plane] = frame->buf[plane]->data;
            frame->linesize[plane] = linesizes[plane];
        }
        frame->extended_data = frame->data;
    }

private:
    void Configure(AVPixelFormat format, int width, int height)
    {
        Reset();
        // Rows aligned for SIMD, as av_frame_get_buffer makes them.
        CheckFFmpeg(av_image_fill_linesizes(linesizes, format, FFALIGN(width, 64)), "Cannot convert pictures", {});
        ptrdiff_t strides[4];
        for (int plane = 0; plane < 4; ++plane) strides[plane] = linesizes[plane];
        size_t sizes[4] = {};
        CheckFFmpeg(av_image_fill_plane_sizes(sizes, format, height, strides), "Cannot convert pictures", {});
        for (int plane = 0; plane < 4 && sizes[plane]; ++plane) {
            pools[plane] = av_buffer_pool_init(sizes[plane] + 64, nullptr);
            if (!pools[plane]) throw std::bad_alloc();
        }
        poolFormat = format;
        poolWidth = width;
        poolHeight = height;
    }

    void Reset()
    {
        // A pool lives on until the encoder has released every buffer from it.
        for (AVBufferPool*& pool : pools) av_buffer_pool_uninit(&pool);
        poolFormat = AV_PIX_FMT_NONE;
    }

    AVBufferPool* pools[4] = {};
    int linesizes[4] = {};
    AVPixelFormat poolFormat = AV_PIX_FMT_NONE;
    int poolWidth = 0;
    int poolHeight = 0;
};

class VideoEncodedStream final : public EncodedStreamBase<IStreamVideo> {
public:
    VideoEncodedStream(const boost::intrusive_ptr<IStreamVideo>& source, const AVCodec* codec,
                       const Core::Property& settings)
        : EncodedStreamBase(source, codec, settings), pendingDurations(MAX_PENDING_DURATIONS)
    {
        work = av_frame_alloc();
        held = av_frame_alloc();
        if (!work || !held) {
            av_frame_free(&work);
            av_frame_free(&held);
            throw std::bad_alloc();
        }
    }

    ~VideoEncodedStream() override
    {
        if (repeated > 0 || leftOut > 0) {
            VLOG(30) << Describe() << ": " << repeated << " pictures repeated in slots whose own were lost, " << leftOut
                     << " left out of slots that had one";
        }
        av_frame_free(&work);
        av_frame_free(&held);
        sws_freeContext(scaler);
    }

    AVMediaType GetMediaType() const override { return AVMEDIA_TYPE_VIDEO; }

    void Open(bool globalHeader) override
    {
        const auto format = source->GetFormatCodec();
        if (!format) throw std::invalid_argument("The video source has no format");
        const FrameInfo info = format->GetFrameInfo();
        const AVPixelFormat sourceFormat = ToAVPixelFormat(format->GetPixelFormat());
        if (info.width <= 0 || info.height <= 0 || !av_pix_fmt_desc_get(sourceFormat)) {
            throw std::invalid_argument("The video source's format gives no picture size or pixel format");
        }
        context->pix_fmt = ChoosePixelFormat(codec, sourceFormat);
        context->width = info.width;
        context->height = info.height;
        const AVPixFmtDescriptor* chosen = av_pix_fmt_desc_get(context->pix_fmt);
        if (codec->id == AV_CODEC_ID_H264 && chosen && (chosen->log2_chroma_w || chosen->log2_chroma_h)) {
            // x264 takes no odd size in a subsampled layout: the odd last column or row is cut.
            context->width &= ~1;
            context->height &= ~1;
        }
        if (context->pix_fmt == AV_PIX_FMT_YUVJ420P || context->pix_fmt == AV_PIX_FMT_YUVJ422P ||
            context->pix_fmt == AV_PIX_FMT_YUVJ444P) {
            context->color_range = AVCOL_RANGE_JPEG;
        }
        context->time_base = VIDEO_TIME_BASE;
        const Core::Rational rate = format->GetFrameRate();
        const bool hasRate = rate.numerator() > 0 && rate.denominator() > 0;
        if (hasRate) {
            context->framerate = rate.numerator() <= INT32_MAX && rate.denominator() <= INT32_MAX
                                     ? AVRational{static_cast<int>(rate.numerator()), static_cast<int>(rate.denominator())}
                                     : av_d2q(boost::rational_cast<double>(rate), 1 << 30);
        }
        frameDuration = av_rescale_q(1, av_inv_q(hasRate ? context->framerate : FALLBACK_FRAME_RATE), VIDEO_TIME_BASE);
        context->sample_aspect_ratio = AVRational{1, 1};
        if (const Core::Property* interval = settings.FindChild(IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL)) {
            if (interval->GetInt64() > 0) context->gop_size = static_cast<int>(std::min<long long>(interval->GetInt64(), INT32_MAX));
        }
        if (const Core::Property* bFrames = settings.FindChild(IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE)) {
            if (bFrames->HasValue() && bFrames->GetInt() >= 0) context->max_b_frames = bFrames->GetInt();
        }
        context->thread_count = 0;  // as many as the encoder finds useful, like the ffmpeg tool
        OpenContext(globalHeader);
        clock = PictureClock(context->time_base, hasRate ? context->framerate : AVRational{0, 1});
    }

    bool EncodeNext(IPacketSink& sink) override
    {
        const boost::intrusive_ptr<IDataVideo> data = NextFrame();
        if (!data) return false;
        if (!clock.HasRate()) {
            Prepare(data->GetAVFrame(), work);
            SendWork(clock.Stamp(data->GetTime()), clock.Duration(data->GetDuration(), frameDuration), sink);
            return true;
        }
        const PictureClock::Placement place = clock.Place(data->GetTime());
        if (place.dropped) {
            ++leftOut;
            return true;
        }
        // The picture before goes once it is known how many slots it fills: its own and those
        // up to this one.
        if (heldSlot >= 0) SendHeld(1 + place.repeats, -1, sink);
        av_frame_unref(held);
        Prepare(data->GetAVFrame(), held);
        heldSlot = place.slot;
        heldEnd = data->GetTime() + (data->GetDuration() > 0 ? data->GetDuration() : 0);
        return true;
    }

    void Flush(IPacketSink& sink) override
    {
        if (heldSlot >= 0) {
            // The last picture lasts to its own end, a frame period when it tells none.
            const long long end = heldEnd > clock.SlotTime(heldSlot) ? heldEnd : clock.SlotTime(heldSlot + 1);
            SendHeld(clock.SlotsUntil(heldSlot, end), clock.StampOf(end), sink);
            av_frame_unref(held);
            heldSlot = -1;
        }
        Send(nullptr, sink);
    }

private:
    struct PendingDuration {
        int64_t pts;
        int64_t duration;
    };

    void PreparePacket(AVPacket* packet) override
    {
        if (packet->duration > 0) return;
        packet->duration = frameDuration;
        for (auto pending = pendingDurations.begin(); pending != pendingDurations.end(); ++pending) {
            if (pending->pts == packet->pts) {
                packet->duration = pending->duration;
                pendingDurations.erase(pending);
                break;
            }
        }
    }

    // into: a picture in the encoder's format, size and colour range, the input's own when it
    // is one already (a new reference, no copy).
    void Prepare(const AVFrame* input, AVFrame* into)
    {
        if (input->format == context->pix_fmt && input->width == context->width && input->height == context->height) {
            CheckFFmpeg(av_frame_ref(into, input), "Cannot encode pictures", {});
        } else {
            Convert(input, into);
        }
    }

    // Sends work at pts, lasting duration ticks; work is blank afterwards.
    void SendWork(int64_t pts, int64_t duration, IPacketSink& sink)
    {
        // When full, the oldest gives way: an encoder that dropped a frame.
        pendingDurations.push_back({pts, duration});
        work->pts = pts;
        work->pict_type = AV_PICTURE_TYPE_NONE;
        try {
            Send(work, sink);
        } catch (...) {
            av_frame_unref(work);
            throw;
        }
        av_frame_unref(work);
    }

    // Sends the held picture in its slot and slots - 1 after it, each lasting its slot, the
    // last until end (ticks) when that is given (not negative).
    void SendHeld(int64_t slots, int64_t end, IPacketSink& sink)
    {
        for (int64_t i = 0; i < slots; ++i) {
            const int64_t slot = heldSlot + i;
            const int64_t pts = clock.SlotStamp(slot);
            const int64_t next = i + 1 == slots && end >= 0 ? end : clock.SlotStamp(slot + 1);
            CheckFFmpeg(av_frame_ref(work, held), "Cannot encode pictures", {});
            SendWork(pts, std::max<int64_t>(1, next - pts), sink);
        }
        repeated += slots - 1;
    }

    void Convert(const AVFrame* input, AVFrame* into)
    {
        const auto inputFormat = static_cast<AVPixelFormat>(input->format);
        if (input->width == context->width && input->height == context->height &&
            PixelShuffle::Between(inputFormat, context->pix_fmt)) {
            // A screen's pixels in the byte order the encoder takes: one pass.
            pool.Allocate(into, context->pix_fmt, context->width, context->height);
            PixelShuffle::Copy(*input, *into);
            return;
        }
        // The odd column or row that the encoder's size leaves out is cut, not scaled away.
        const int sourceWidth = input->width - context->width == 1 ? context->width : input->width;
        const int sourceHeight = input->height - context->height == 1 ? context->height : input->height;
        bool sourceFull = input->color_range == AVCOL_RANGE_JPEG, targetFull = false;
        const AVPixelFormat from = ScalerFormat(inputFormat, &sourceFull);
        const AVPixelFormat to = ScalerFormat(context->pix_fmt, &targetFull);
        SwsContext* previous = scaler;
        scaler = sws_getCachedContext(scaler, sourceWidth, sourceHeight, from, context->width, context->height, to,
                                      SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler) throw ConversionError(inputFormat, AVERROR(EINVAL));
        if (scaler != previous || sourceFull != scalerSourceFull) {
            const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
            if (sws_setColorspaceDetails(scaler, coefficients, sourceFull, coefficients, targetFull, 0, 1 << 16, 1 << 16) < 0) {
                // The pictures are still converted, only their levels may be off: worth a line, not the recording.
                LOG(WARNING) << "Cannot keep the colour range of " << FormatName(inputFormat) << " pictures for "
                             << Describe();
            }
            scalerSourceFull = sourceFull;
        }
        pool.Allocate(into, context->pix_fmt, context->width, context->height);
        into->color_range = context->color_range;
        const int rows = sws_scale(scaler, input->data, input->linesize, 0, sourceHeight, into->data, into->linesize);
        if (const int error = ShortfallError(rows, context->height)) {
            av_frame_unref(into);  // what it holds was not written: never sent
            throw ConversionError(inputFormat, error);
        }
    }

    static const char* FormatName(AVPixelFormat format)
    {
        const char* name = av_get_pix_fmt_name(format);
        return name ? name : "?";
    }

    MediaError ConversionError(AVPixelFormat from, int code) const
    {
        return MediaError("Cannot convert " + std::string(FormatName(from)) + " pictures for " + Describe(), {}, code);
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    AVFrame* work = nullptr;         // what is sent to the encoder; blank between frames
    AVFrame* held = nullptr;         // with a rate: the last picture, until it is known how many slots it fills
    int64_t heldSlot = -1;           // its slot; -1: none held
    long long heldEnd = 0;           // us: its own end
    long long repeated = 0;          // slots filled with the picture before
    long long leftOut = 0;           // pictures whose slot had one
    SwsContext* scaler = nullptr;    // made for the first picture that needs converting
    bool scalerSourceFull = false;
    PicturePool pool;
    boost::circular_buffer<PendingDuration> pendingDurations;  // frames sent whose packets have not come out
    int64_t frameDuration = 0;       // in VIDEO_TIME_BASE
    PictureClock clock{VIDEO_TIME_BASE};
};

}  // namespace

boost::intrusive_ptr<IEncodedStream> CreateVideoEncodedStream(const boost::intrusive_ptr<IStreamVideo>& source,
                                                              const AVCodec* codec, const Core::Property& settings)
{
    return new VideoEncodedStream(source, codec, settings);
}

}  // namespace Quolin::Proc
