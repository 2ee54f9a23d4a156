/*
 * Captures video or audio from one PipeWire node and hands it to an observer as AVFrames, copied
 * out of PipeWire's buffers. The constructor resolves the target to a node through a registry and
 * connects a pw_stream to it. From then on the loop's thread drives the code: a format event sets
 * format and pool, and process events dequeue buffers, copy them into pooled memory and call
 * OnFrame. State changes come from the stream and from the registry and meet in SetState. The loop
 * lock guards what the threads share, and Stop must run off the loop's thread.
 */
#include "platform/linux/pipewire/PipeWireStream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <glog/logging.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include "platform/foundation/UpTime.h"
#include "platform/linux/pipewire/PipeWireContext.h"
#include "platform/linux/pipewire/PipeWireFormats.h"

namespace Quolin::Linux {

namespace {

// Row alignment of the frames we hand out: what swscale and the encoders read fastest.
constexpr int frameAlignment = 32;

// A disconnection counts as an error here; OnPipeWireState first checks whether the node or the
// daemon went away, which gives NodeGone instead. The last return covers a number outside the
// enumeration.
PipeWireStream::State FromPipeWire(pw_stream_state state) noexcept
{
    switch (state) {
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED: return PipeWireStream::State::Error;
    case PW_STREAM_STATE_CONNECTING: return PipeWireStream::State::Connecting;
    case PW_STREAM_STATE_PAUSED: return PipeWireStream::State::Paused;
    case PW_STREAM_STATE_STREAMING: return PipeWireStream::State::Streaming;
    }
    return PipeWireStream::State::Error;
}

bool IsTerminal(PipeWireStream::State state) noexcept
{
    return state == PipeWireStream::State::Error || state == PipeWireStream::State::NodeGone;
}

std::string Describe(const PipeWireTarget& target)
{
    switch (target.kind) {
    case PipeWireTarget::Kind::Serial: return "with serial " + std::to_string(target.serial);
    case PipeWireTarget::Kind::Name: return "'" + target.name + "'";
    case PipeWireTarget::Kind::Remote: return std::to_string(target.nodeId) + " on the remote";
    }
    return "";
}

// Compares prefixes, so subclasses pass too: "Video/Source/Virtual" is a video source.
// captureSinkMonitor has no effect on video.
bool IsSource(PipeWireMedia media, const std::string& mediaClass, const PipeWireStreamOptions& options)
{
    if (media == PipeWireMedia::Video) return mediaClass.rfind("Video/Source", 0) == 0;
    if (mediaClass.rfind("Audio/Source", 0) == 0) return true;
    return options.captureSinkMonitor && mediaClass.rfind("Audio/Sink", 0) == 0;
}

// Opens an EnumFormat object for raw media of the type, with its format property the choice of
// formats; the caller adds further properties and pops object.
void BeginRawOffer(spa_pod_builder* builder, spa_pod_frame* object, uint32_t mediaType, uint32_t formatKey,
                   const std::vector<uint32_t>& formats)
{
    // formats must not be empty, because front() is read below. The choice is closed here while
    // object stays open: frames are popped in the reverse order of their pushes.
    spa_pod_frame choice{};
    spa_pod_builder_push_object(builder, object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_prop(builder, formatKey, 0);
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(builder, formats.front());  // the preferred value comes first, then the choices
    for (uint32_t format : formats) spa_pod_builder_id(builder, format);
    spa_pod_builder_pop(builder, &choice);
}

// The offer of every raw video format we read, in any size and rate.
const spa_pod* BuildVideoOffer(spa_pod_builder* builder)
{
    spa_pod_frame object{};
    BeginRawOffer(builder, &object, SPA_MEDIA_TYPE_video, SPA_FORMAT_VIDEO_format, SpaVideoFormats());
    const spa_rectangle size = SPA_RECTANGLE(640, 480), minSize = SPA_RECTANGLE(1, 1),
                        maxSize = SPA_RECTANGLE(16384, 16384);
    // The minimum of 0/1 lets in nodes that announce a variable rate; 30/1 is just the preferred
    // value.
    const spa_fraction rate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
    spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

// Interleaved F32 or S16; rate and channels are left to the node.
const spa_pod* BuildAudioOffer(spa_pod_builder* builder)
{
    spa_pod_frame object{};
    BeginRawOffer(builder, &object, SPA_MEDIA_TYPE_audio, SPA_FORMAT_AUDIO_format, SpaAudioFormats());
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

// Shared memory only: MemFd (mapped for us) and MemPtr.
const spa_pod* BuildBufferTypes(spa_pod_builder* builder)
{
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
}

int RoundUp4(int value)
{
    // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 1914 (638 pixels of 3
    // bytes) becomes 1916, and 1916 stays.
    return (value + 3) & ~3;
}

}  // namespace

PipeWireTarget PipeWireTarget::Serial(uint64_t serial)
{
    PipeWireTarget target;
    target.kind = Kind::Serial;
    target.serial = serial;
    return target;
}

PipeWireTarget PipeWireTarget::Name(std::string name)
{
    PipeWireTarget target;
    target.kind = Kind::Name;
    target.name = std::move(name);
    return target;
}

PipeWireTarget PipeWireTarget::Remote(int fd, uint32_t nodeId)
{
    PipeWireTarget target;
    target.kind = Kind::Remote;
    target.fd = fd;
    target.nodeId = nodeId;
    return target;
}

// The registry and the stream's events both hold this object's address, so it must stay in place
// from Resolve until Stop. The order of calls is Resolve, Connect, Stop; Stop also cleans up when
// one of the first two threw.
class PipeWireStream::Impl final : public PipeWireRegistry::Observer {
public:
    Impl(PipeWireMedia media, PipeWireStreamOptions options, PipeWireStream::Observer* observer)
        : media(media), options(options), observer(observer), frame(av_frame_alloc())
    {
        if (!frame) throw std::bad_alloc();
    }

    ~Impl()
    {
        av_buffer_pool_uninit(&pool);
        av_frame_free(&frame);
    }

    // Finds the node; throws PipeWireError.
    PipeWireNode Resolve(PipeWireTarget& target)
    {
        if (target.kind == PipeWireTarget::Kind::Remote) {
            // Cleared in the caller's target before OnSocket takes ownership, so that the
            // constructor's catch block does not close the descriptor a second time when OnSocket
            // throws.
            const int fd = target.fd;
            target.fd = -1;
            core = PipeWireCore::OnSocket(fd);
        } else {
            core = PipeWireCore::Default();
        }
        // OnNodeRemoved can be called from here on, while node still has its default serial. A
        // removal of the wanted node in that window goes unnoticed, which is why Connect looks it
        // up once more after linking.
        registry = std::make_unique<PipeWireRegistry>(core, this);
        std::optional<PipeWireNode> found;
        switch (target.kind) {
        case PipeWireTarget::Kind::Serial: found = registry->FindBySerial(target.serial); break;
        case PipeWireTarget::Kind::Name: found = registry->FindByName(target.name); break;
        case PipeWireTarget::Kind::Remote: found = registry->FindById(target.nodeId); break;
        }
        if (!found) throw PipeWireError("No PipeWire node " + Describe(target));
        if (!IsSource(media, found->mediaClass, options)) {
            throw PipeWireError("The PipeWire node '" + found->name + "' is " +
                                (found->mediaClass.empty() ? "of no media class" : "a " + found->mediaClass) +
                                ", not " + (media == PipeWireMedia::Video ? "a video" : "an audio") + " source");
        }
        {
            // Read by OnNodeRemoved on the PipeWire thread, which the registry now calls.
            PipeWireContext::Lock lock(core->Context());
            node = *found;
        }
        return *found;
    }

    void Connect()
    {
        // Held to the end, so that the loop's thread cannot dispatch an event of the stream before
        // it is connected and the node has been looked up again.
        PipeWireContext::Lock lock(core->Context());
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, media == PipeWireMedia::Video ? "Video" : "Audio",
                                                 PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_DONT_RECONNECT, "true",
                                                 nullptr);
        // The serial pins the target, as an id may pass to another node. pw_stream_new takes
        // ownership of props, so nothing here frees them.
        pw_properties_setf(props, PW_KEY_TARGET_OBJECT, "%llu", static_cast<unsigned long long>(node.serial));
        if (options.captureSinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        stream = pw_stream_new(core->Get(), ("capture of " + node.name).c_str(), props);
        if (!stream) throw PipeWireError(std::string("Cannot make a PipeWire stream: ") + std::strerror(errno));
        pw_stream_add_listener(stream, &streamHook, &events, this);

        uint8_t space[2048];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof(space));
        const spa_pod* offer = media == PipeWireMedia::Video ? BuildVideoOffer(&builder) : BuildAudioOffer(&builder);
        // Without PW_STREAM_FLAG_RT_PROCESS among these flags, OnProcess runs on the loop's thread
        // with the lock held, like the other events; its use of format, pool and observer depends
        // on that. MAP_BUFFERS has MemFd memory mapped, so that data.data can be read directly.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_DONT_RECONNECT);
        const int result = pw_stream_connect(stream, PW_DIRECTION_INPUT, node.id, flags, &offer, 1);
        if (result < 0) {
            DestroyStream();
            throw PipeWireError("Cannot connect to the PipeWire node '" + node.name + "': " + spa_strerror(result));
        }
        // Gone between the look-up and the link: say so now, as the registry would have.
        if (!registry->FindBySerial(node.serial)) SetState(State::NodeGone, GoneMessage());
    }

    void Stop()
    {
        // core is null after an earlier Stop, or when Resolve got no connection, so a repeated
        // call does nothing. The test precedes the thread check, hence destroying a stopped stream
        // does not throw.
        if (!core) return;
        if (core->Context().InLoopThread()) {
            throw std::logic_error("A PipeWire stream cannot be stopped from its own callback");
        }
        {
            PipeWireContext::Lock lock(core->Context());
            // A callback under way holds the lock, so none is running once it is taken here, and
            // later node removals find no observer. The stream goes while registry and core still
            // exist, because OnPipeWireState uses both.
            observer = nullptr;
            if (stream) DestroyStream();
        }
        // The counters can be read without the lock: the stream whose events advanced them is
        // destroyed by now.
        if (skipped > 0) {
            LOG(WARNING) << "PipeWire stream of '" << node.name << "': skipped " << skipped << " of "
                         << skipped + delivered << " buffers (empty, unreadable or superseded)";
        }
        // Outside the lock, as dropping the registry and the last reference to a core or context
        // demands: that may join the loop's thread, which needs the lock to finish.
        registry.reset();
        core.reset();
    }

    State GetState() const
    {
        if (!core) return state;
        PipeWireContext::Lock lock(core->Context());
        return state;
    }

    PipeWireFormat Format() const
    {
        if (!core) return format;
        PipeWireContext::Lock lock(core->Context());
        return format;
    }

    void OnNodeAdded(const PipeWireNode&) override {}
    void OnNodeRemoved(const PipeWireNode& removed) override
    {
        if (removed.serial == node.serial) SetState(State::NodeGone, GoneMessage());
    }

private:
    std::string GoneMessage() const { return "The PipeWire node '" + node.name + "' is gone"; }
    // Loop lock held.
    bool Negotiated() const
    {
        return media == PipeWireMedia::Video ? format.pixelFormat != AV_PIX_FMT_NONE
                                             : format.sampleFormat != AV_SAMPLE_FMT_NONE;
    }

    void DestroyStream()
    {
        // The hook goes first: disconnecting changes the stream's state, and OnPipeWireState would
        // report that as an error.
        spa_hook_remove(&streamHook);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
        stream = nullptr;
    }

    // Loop lock held. Error and NodeGone are final: what comes after them is their consequence.
    void SetState(State next, const std::string& message)
    {
        // An unchanged state is not reported either: state starts as Connecting, so the observer
        // does not hear of the first connecting event. Connect may call this as well, so
        // OnStateChanged can come on the constructing thread.
        if (IsTerminal(state) || next == state) return;
        state = next;
        if (observer) observer->OnStateChanged(state, message);
    }

    static void OnPipeWireState(void* data, pw_stream_state, pw_stream_state next, const char* error)
    {
        auto* self = static_cast<Impl*>(data);
        // Unlinking from a node that went away passes through these; the registry names the cause.
        // A daemon that went away took its nodes along (the connection hears of it first).
        if (next == PW_STREAM_STATE_ERROR || next == PW_STREAM_STATE_UNCONNECTED) {
            if (self->core->Broken()) {
                self->SetState(State::NodeGone, "The PipeWire daemon went away: " + self->core->Problem());
                return;
            }
            if (!self->registry->FindBySerial(self->node.serial)) {
                self->SetState(State::NodeGone, self->GoneMessage());
                return;
            }
        }
        std::string message;
        if (next == PW_STREAM_STATE_ERROR) message = error && *error ? error : "PipeWire stream error";
        if (next == PW_STREAM_STATE_UNCONNECTED) {
            // The session manager drops a stream that may not reconnect when it finds no link
            // for it; before a format, that is a node none of whose formats we read.
            message = self->Negotiated() ? "The PipeWire stream was disconnected"
                                         : "The PipeWire node '" + self->node.name +
                                               "' could not be linked: it offers no format we can read";
        }
        self->SetState(FromPipeWire(next), message);
    }

    static void OnParamChanged(void* data, uint32_t id, const spa_pod* param)
    {
        if (id != SPA_PARAM_Format || !param) return;
        auto* self = static_cast<Impl*>(data);
        self->media == PipeWireMedia::Video ? self->TakeVideoFormat(param) : self->TakeAudioFormat(param);
    }

    void TakeVideoFormat(const spa_pod* param)
    {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || PixelFormatFromSpa(info.format) == AV_PIX_FMT_NONE) {
            SetState(State::Error, "The PipeWire node '" + node.name + "' offered a video format we cannot read");
            return;
        }
        format = PipeWireFormat{};
        format.pixelFormat = PixelFormatFromSpa(info.format);
        format.width = static_cast<int>(info.size.width);
        format.height = static_cast<int>(info.size.height);
        format.framerate = AVRational{static_cast<int>(info.framerate.num), static_cast<int>(info.framerate.denom)};
        format.maxFramerate =
            AVRational{static_cast<int>(info.max_framerate.num), static_cast<int>(info.max_framerate.denom)};
        // Frames handed out before a format change stay valid: the old pool lives until its last
        // buffer is released. If the size test below fails, pool stays null and DeliverVideo
        // refuses buffers.
        av_buffer_pool_uninit(&pool);
        // Must use the same alignment as av_image_fill_arrays in DeliverVideo, or the copy would
        // run past the pooled buffer. A BGRA row of 1918 pixels, 7672 bytes, takes 7680 here.
        const int size = av_image_get_buffer_size(format.pixelFormat, format.width, format.height, frameAlignment);
        if (size <= 0) {
            SetState(State::Error, "The PipeWire node '" + node.name + "' offered an impossible picture size");
            return;
        }
        pool = av_buffer_pool_init(static_cast<size_t>(size), nullptr);
        poolSize = size;
        VLOG(30) << "PipeWire node '" << node.name << "': " << format.width << "x" << format.height << " "
                 << av_get_pix_fmt_name(format.pixelFormat) << " at " << format.framerate.num << "/"
                 << format.framerate.den << " fps";

        uint8_t space[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof(space));
        const spa_pod* buffers = BuildBufferTypes(&builder);
        pw_stream_update_params(stream, &buffers, 1);
    }

    void TakeAudioFormat(const spa_pod* param)
    {
        spa_audio_info_raw info{};
        // A rate of zero is refused because DeliverAudio divides by it, and zero channels would
        // make its frame size zero.
        if (spa_format_audio_raw_parse(param, &info) < 0 || SampleFormatFromSpa(info.format) == AV_SAMPLE_FMT_NONE ||
            info.channels == 0 || info.rate == 0) {
            SetState(State::Error, "The PipeWire node '" + node.name + "' offered an audio format we cannot read");
            return;
        }
        format = PipeWireFormat{};
        format.sampleFormat = SampleFormatFromSpa(info.format);
        format.sampleRate = static_cast<int>(info.rate);
        format.channels = static_cast<int>(info.channels);
        av_buffer_pool_uninit(&pool);
        poolSize = 0;  // sized by the first buffer
    }

    static void OnProcess(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        self->media == PipeWireMedia::Video ? self->ProcessVideo() : self->ProcessAudio();
    }

    void ProcessVideo()
    {
        pw_buffer* newest = nullptr;
        // Drains the queue and keeps the latest picture: with three waiting, two go back unread as
        // skipped and the third is delivered. A slow receiver thus loses pictures instead of
        // falling behind.
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (newest) {
                pw_stream_queue_buffer(stream, newest);
                ++skipped;
            }
            newest = next;
        }
        if (!newest) return;
        if (DeliverVideo(*newest->buffer)) {
            ++delivered;
        } else {
            ++skipped;
        }
        // Given back after the delivery, because DeliverVideo reads this memory; the pixels are
        // copied by now, so the producer may overwrite them.
        pw_stream_queue_buffer(stream, newest);
    }

    void ProcessAudio()
    {
        // Buffers are delivered in order and none is passed over for a newer one, since that would
        // leave a gap in the sound.
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (DeliverAudio(*next->buffer)) {
                ++delivered;
            } else {
                ++skipped;
            }
            pw_stream_queue_buffer(stream, next);
        }
    }

    enum class Layout {
        Found,
        Unreadable,  // no memory, or not what the format says
        Short,       // the producer filled less than its format needs
    };
    // Where plane `plane` of the picture starts in a buffer, and its stride.
    Layout LocatePlanes(const spa_buffer& buffer, const uint8_t* planes[4], int strides[4]) const
    {
        // The buffer must have at least one data, which DeliverVideo checks. planes and strides
        // are complete only when the result is Found; other results may leave them partly filled.
        const AVPixelFormat pixelFormat = format.pixelFormat;
        const int planeCount = av_pix_fmt_count_planes(pixelFormat);
        int tight[4] = {};
        if (av_image_fill_linesizes(tight, pixelFormat, format.width) < 0) return Layout::Unreadable;
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat);
        // With a data for each plane, planes are read from their own data. With fewer, they are
        // taken to follow one another in the first data, and next tracks where each begins.
        const bool separate = buffer.n_datas >= static_cast<uint32_t>(planeCount);
        const spa_data& first = buffer.datas[0];
        size_t next = 0;  // in the single data: where the next plane starts
        for (int plane = 0; plane < planeCount; ++plane) {
            const spa_data& data = separate ? buffer.datas[plane] : first;
            if (!data.data || !data.chunk || data.chunk->size == 0 ||
                (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
                return Layout::Unreadable;
            }
            const size_t start = data.chunk->offset;
            if (start > data.maxsize) return Layout::Unreadable;
            // What the producer filled: a producer that changed its pictures without
            // renegotiating sends less than its format needs (GStreamer's pipewiresink 0.3 on a
            // caps change), and what lies beyond is an older picture's.
            const size_t filled = std::min<size_t>(static_cast<size_t>(start) + data.chunk->size, data.maxsize);
            int stride = separate || plane == 0 ? data.chunk->stride : 0;
            // I420 of width 640 has tight line sizes 640, 320 and 320; with a luma stride of 704,
            // chroma gets (704 * 320 + 639) / 640 = 352. An NV12 chroma line has as many bytes as
            // a luma line and so gets 704.
            if (stride == 0 && plane > 0 && first.chunk->stride > 0) {
                // The chroma planes of one memory block follow the luma's stride, halved where
                // chroma is subsampled across.
                stride = (first.chunk->stride * tight[plane] + tight[0] - 1) / tight[0];
            }
            if (stride == 0) stride = RoundUp4(tight[plane]);
            // Also turns away a negative stride, so the size arithmetic below works on positive
            // numbers.
            if (stride < tight[plane]) return Layout::Unreadable;
            const bool chroma = plane == 1 || plane == 2;
            // Chroma rows round up: a 4:2:0 picture 1079 high has 540 of them. Plane 3, alpha, has
            // the full height.
            const int rows = chroma ? AV_CEIL_RSHIFT(format.height, descriptor->log2_chroma_h) : format.height;
            // The last row needs no padding: 480 rows of 640 bytes at stride 704 need 704 * 479 +
            // 640 = 337856 bytes, while the next plane starts after 704 * 480 = 337920.
            const size_t needed = static_cast<size_t>(stride) * static_cast<size_t>(rows - 1) + tight[plane];
            const size_t offset = separate ? start : start + next;
            // Tested before filled, which is at most maxsize: in the reverse order, memory too
            // small for the format would be reported as Short and logged as a smaller picture.
            if (offset + needed > data.maxsize) return Layout::Unreadable;
            if (offset + needed > filled) return Layout::Short;
            planes[plane] = static_cast<const uint8_t*>(data.data) + offset;
            strides[plane] = stride;
            next += static_cast<size_t>(stride) * static_cast<size_t>(rows);
        }
        return Layout::Found;
    }

    bool DeliverVideo(const spa_buffer& buffer)
    {
        if (buffer.n_datas < 1 || !pool || !observer) return false;
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        const Layout layout = LocatePlanes(buffer, planes, strides);
        if (layout == Layout::Short && !saidShort) {
            saidShort = true;
            LOG(WARNING) << "The PipeWire node '" << node.name << "' sends pictures smaller than its format, "
                         << format.width << "x" << format.height << " " << av_get_pix_fmt_name(format.pixelFormat)
                         << ", without renegotiating it: they are skipped";
        }
        if (layout != Layout::Found) return false;
        AVBufferRef* pixels = av_buffer_pool_get(pool);
        if (!pixels) return false;
        // Read before the copy, so that the time spent copying does not move the stamp.
        const long long time = Core::GetUpTime();
        frame->buf[0] = pixels;
        av_image_fill_arrays(frame->data, frame->linesize, pixels->data, format.pixelFormat, format.width,
                             format.height, frameAlignment);
        av_image_copy(frame->data, frame->linesize, planes, strides, format.pixelFormat, format.width, format.height);
        frame->format = format.pixelFormat;
        frame->width = format.width;
        frame->height = format.height;
        Hand(time);
        return true;
    }

    bool DeliverAudio(const spa_buffer& buffer)
    {
        if (buffer.n_datas < 1 || !observer) return false;
        const spa_data& data = buffer.datas[0];
        if (!data.data || !data.chunk || data.chunk->size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            return false;
        }
        // av_get_bytes_per_sample gives 0 for AV_SAMPLE_FMT_NONE, so a buffer that comes before a
        // format ends here, ahead of the divisions by bytesPerFrame and sampleRate.
        const int bytesPerFrame = av_get_bytes_per_sample(format.sampleFormat) * format.channels;
        if (bytesPerFrame <= 0) return false;
        // Wraps the offset into the data and cuts the size at its end: offset 4096 and size 8192
        // in a maxsize of 8192 leave 4096 bytes. The 1 avoids a modulo by zero; an empty data then
        // yields no samples.
        const size_t start = data.chunk->offset % std::max<uint32_t>(data.maxsize, 1);
        const size_t size = std::min<size_t>(data.chunk->size, data.maxsize - start);
        // Rounds down to whole frames: 8195 bytes of stereo F32, at 8 bytes a frame, give 1024,
        // and the last 3 bytes are left out.
        const int samples = static_cast<int>(size / static_cast<size_t>(bytesPerFrame));
        if (samples == 0) return false;
        const int bytes = samples * bytesPerFrame;
        if (bytes > poolSize) {
            // Buffers only grow when the graph's quantum does: a new pool then, not one per frame.
            av_buffer_pool_uninit(&pool);
            // Allows for fuller buffers later: a first one of 8192 bytes in a data of 32768 makes
            // pool buffers of 32768.
            poolSize = std::max<int>(bytes, static_cast<int>(data.maxsize));
            pool = av_buffer_pool_init(static_cast<size_t>(poolSize), nullptr);
        }
        AVBufferRef* samplesBuffer = pool ? av_buffer_pool_get(pool) : nullptr;
        if (!samplesBuffer) return false;
        // The buffer is taken to end now, so its first sample is stamped one duration earlier:
        // 1024 samples at 48000 Hz are 21333 microseconds.
        const long long time = Core::GetUpTime() - static_cast<long long>(samples) * 1000000LL / format.sampleRate;
        std::memcpy(samplesBuffer->data, static_cast<const uint8_t*>(data.data) + start, static_cast<size_t>(bytes));
        frame->buf[0] = samplesBuffer;
        frame->data[0] = samplesBuffer->data;
        frame->extended_data = frame->data;
        frame->linesize[0] = bytes;
        frame->format = format.sampleFormat;
        frame->nb_samples = samples;
        frame->sample_rate = format.sampleRate;
        av_channel_layout_default(&frame->ch_layout, format.channels);
        Hand(time);
        return true;
    }

    void Hand(long long time)
    {
        frame->pts = time;
        frame->time_base = AVRational{1, 1000000};
        // observer must not be null; both Deliver methods check it. The unref below drops the
        // frame's own reference, and the memory returns to the pool once the receiver's references
        // are gone too.
        observer->OnFrame(*frame, time);
        av_frame_unref(frame);
    }

    static const pw_stream_events events;

    const PipeWireMedia media;
    const PipeWireStreamOptions options;
    PipeWireNode node;  // set once, by Resolve under the loop lock; read-only after
    std::shared_ptr<PipeWireCore> core;
    std::unique_ptr<PipeWireRegistry> registry;
    // guarded by the loop lock, as is everything below
    PipeWireStream::Observer* observer;
    pw_stream* stream = nullptr;
    spa_hook streamHook{};
    State state = State::Connecting;
    PipeWireFormat format;
    AVBufferPool* pool = nullptr;
    int poolSize = 0;
    AVFrame* frame;  // reused for every delivery: the receiver references what it keeps
    unsigned long long delivered = 0;
    unsigned long long skipped = 0;
    bool saidShort = false;  // a picture smaller than the format was logged
};

const pw_stream_events PipeWireStream::Impl::events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = OnPipeWireState;
    events.param_changed = OnParamChanged;
    events.process = OnProcess;
    return events;
}();

PipeWireStream::PipeWireStream(PipeWireMedia media, PipeWireTarget target, Observer* observer,
                               PipeWireStreamOptions options)
{
    // The observer can be called before this constructor returns, since events start during
    // Resolve and Connect. It must not use the PipeWireStream yet: impl is set last.
    auto made = std::make_unique<Impl>(media, options, observer);
    try {
        node = made->Resolve(target);
        made->Connect();
    } catch (...) {
        // Resolve sets fd to -1 when it passes it on, so a descriptor still here has no other
        // owner.
        if (target.fd >= 0) close(target.fd);
        // Detaches from the registry and the loop before unwinding destroys made; otherwise the
        // loop's thread could call into a dead object.
        made->Stop();
        throw;
    }
    impl = std::move(made);
}

PipeWireStream::~PipeWireStream()
{
    // Destroy a running stream off the loop's thread: on it, Stop would throw out of a destructor.
    Stop();
}

void PipeWireStream::Stop()
{
    impl->Stop();
}

PipeWireStream::State PipeWireStream::GetState() const
{
    return impl->GetState();
}

PipeWireFormat PipeWireStream::Format() const
{
    return impl->Format();
}

const char* ToString(PipeWireStream::State state) noexcept
{
    switch (state) {
    case PipeWireStream::State::Connecting: return "connecting";
    case PipeWireStream::State::Paused: return "paused";
    case PipeWireStream::State::Streaming: return "streaming";
    case PipeWireStream::State::Error: return "error";
    case PipeWireStream::State::NodeGone: return "node gone";
    }
    return "unknown";
}

}  // namespace Quolin::Linux
