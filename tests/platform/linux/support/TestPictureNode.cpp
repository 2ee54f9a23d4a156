// test_picture_node NAME [FORMAT [WIDTH HEIGHT [RATE]]] [--then FORMAT WIDTHxHEIGHT]...
//
// A PipeWire Video/Source node named NAME that sends colour bars (white, yellow, cyan, green,
// magenta, red and blue at full level over the upper two thirds, black below) at RATE pictures a
// second, until SIGINT or SIGTERM. FORMAT is BGRx, RGBx, I420 or YUY2 (default BGRx, 640x480 at
// 30).
//
// Each SIGUSR1 renegotiates the node's format with the next of the --then formats (after the
// last, the first again), as a window that is resized or a camera switched to another mode:
// the node offers only the new format, its linked reader is given it, and the pictures that
// follow are drawn in it. It says "format FORMAT WIDTHxHEIGHT" on stdout once the link has
// taken it. Each SIGUSR2 instead draws the next format into buffers of the negotiated one,
// without renegotiating (what GStreamer's pipewiresink 0.3 does on a caps change; a picture
// larger than the buffers is not sent), and says "unannounced FORMAT WIDTHxHEIGHT".
//
// The tests' camera. It sends what a GStreamer pipewiresink sends, the way it sends it: the
// whole picture in one data block with a chunk stride of 0, rows padded to four bytes and the
// planes one after the other, so a consumer must work the layout out from the format. Being our
// own, it has no buffer-pool race with the consumer's negotiation (pipewiresink 0.3.65 can
// crash there when the machine is loaded).
//
// It drives its own graph, as a camera does: a timer on the main loop fills a buffer, queues it
// and starts a cycle. Everything runs on that one thread.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

namespace {

struct Colour {
    uint8_t r, g, b;
};

// At picks the entry with x * 7 / width. At width 640, x = 91 gives 637 / 640 = 0 (white), x = 92
// gives 644 / 640 = 1 (yellow) and x = 639 gives 6, so the index stays inside the table. A change
// in the number of bars must change that 7 too.
constexpr Colour kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};

struct Yuv {
    uint8_t y, u, v;
};

// Limited-range BT.601, what a decoder assumes for these formats without further signalling.
Yuv ToYuv(Colour c)
{
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    // Adding 0.5 before the cast rounds to the nearest integer. White becomes 235, 128, 128; red
    // works out at 81.481, 90.203 and 240 and is stored as 81, 90, 240.
    const auto clamp = [](double value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value + 0.5); };
    return {clamp(16 + 65.481 * r + 128.553 * g + 24.966 * b), clamp(128 - 37.797 * r - 74.203 * g + 112.0 * b),
            clamp(128 + 112.0 * r - 93.786 * g - 18.214 * b)};
}

// Adding 3 and clearing the two low bits gives the next multiple of four: 322 becomes 324, while
// 320 stays 320.
int RoundUp4(int value) { return (value + 3) & ~3; }

struct Picture {
    spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
    int width = 640;
    int height = 480;
    int rate = 30;
    std::vector<uint8_t> bytes;  // the whole picture as it goes into a buffer

    Colour At(int x, int y) const
    {
        // Multiplying first keeps the integer division exact for as long as possible: with 480
        // rows the bars fill rows 0 to 319 and black starts at 320.
        if (y >= height * 2 / 3) return {0, 0, 0};
        return kBars[x * 7 / width];
    }

    // Renders the one picture that is sent over and over. It must run before the stream connects,
    // because OnParamChanged asks for buffers of bytes.size() and SendPicture copies the bytes as
    // they are. A format added to ParseFormat needs its own branch here, or it is drawn as I420.
    void Draw()
    {
        if (format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_RGBx) {
            const int stride = width * 4;
            bytes.assign(static_cast<size_t>(stride) * height, 0);
            const bool bgr = format == SPA_VIDEO_FORMAT_BGRx;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const Colour c = At(x, y);
                    uint8_t* pixel = &bytes[static_cast<size_t>(y) * stride + x * 4];
                    pixel[0] = bgr ? c.b : c.r;
                    pixel[1] = c.g;
                    pixel[2] = bgr ? c.r : c.b;
                    pixel[3] = 255;
                }
            }
        } else if (format == SPA_VIDEO_FORMAT_YUY2) {
            const int stride = RoundUp4(width * 2);
            bytes.assign(static_cast<size_t>(stride) * height, 0);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x + 1 < width; x += 2) {
                    const Yuv left = ToYuv(At(x, y)), right = ToYuv(At(x + 1, y));
                    uint8_t* pair = &bytes[static_cast<size_t>(y) * stride + x * 2];
                    // Two pixels share one U and one V, taken from the left one. At width 640 the
                    // cyan bar starts at x = 183, so the pair at 182 has the luma of yellow and of
                    // cyan but the chroma of yellow alone.
                    pair[0] = left.y;
                    pair[1] = left.u;
                    pair[2] = right.y;
                    pair[3] = left.v;
                }
            }
        } else {  // I420
            // The chroma planes are half the size in each direction, rounded up so that an odd
            // last column or row still has a sample. For 5x3 the strides are 8 and 4 with 2 chroma
            // rows, so the picture takes 24 + 8 + 8 = 40 bytes.
            const int lumaStride = RoundUp4(width), chromaStride = RoundUp4((width + 1) / 2);
            const int chromaRows = (height + 1) / 2;
            const size_t lumaSize = static_cast<size_t>(lumaStride) * height;
            const size_t chromaSize = static_cast<size_t>(chromaStride) * chromaRows;
            bytes.assign(lumaSize + 2 * chromaSize, 0);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) bytes[static_cast<size_t>(y) * lumaStride + x] = ToYuv(At(x, y)).y;
            }
            for (int y = 0; y < chromaRows; ++y) {
                for (int x = 0; x < (width + 1) / 2; ++x) {
                    // Chroma comes from the top left pixel of each 2x2 block, without averaging.
                    // That pixel is inside the picture for odd sizes too: at width 5 the last x is
                    // 2, which reads column 4.
                    const Yuv c = ToYuv(At(x * 2, y * 2));
                    bytes[lumaSize + static_cast<size_t>(y) * chromaStride + x] = c.u;
                    bytes[lumaSize + chromaSize + static_cast<size_t>(y) * chromaStride + x] = c.v;
                }
            }
        }
    }
};

const struct {
    const char* name;
    spa_video_format format;
} KNOWN_FORMATS[] = {{"BGRx", SPA_VIDEO_FORMAT_BGRx},
                     {"RGBx", SPA_VIDEO_FORMAT_RGBx},
                     {"I420", SPA_VIDEO_FORMAT_I420},
                     {"YUY2", SPA_VIDEO_FORMAT_YUY2}};

bool ParseFormat(const std::string& name, spa_video_format& format)
{
    for (const auto& entry : KNOWN_FORMATS) {
        if (name == entry.name) {
            format = entry.format;
            return true;
        }
    }
    return false;
}

const char* FormatName(spa_video_format format)
{
    for (const auto& entry : KNOWN_FORMATS) {
        if (format == entry.format) return entry.name;
    }
    return "?";
}

struct Node {
    std::vector<Picture> formats;  // the first, then each --then
    size_t current = 0;            // the one negotiated, drawn into every buffer
    size_t offered = 0;            // the one offered
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    uint64_t sequence = 0;

    const Picture& picture() const { return formats[current]; }
};

// The node's offer: exactly the one format.
const spa_pod* BuildOffer(spa_pod_builder* builder, const Picture& picture)
{
    const spa_rectangle size =
        SPA_RECTANGLE(static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height));
    const spa_fraction rate = SPA_FRACTION(static_cast<uint32_t>(picture.rate), 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(picture.format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

void SendPicture(void* data, uint64_t)
{
    Node& node = *static_cast<Node*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(node.stream);
    if (!buffer) return;  // the consumer still holds every buffer: this picture is dropped, as a camera would
    spa_data& block = buffer->buffer->datas[0];
    const std::vector<uint8_t>& bytes = node.picture().bytes;
    if (block.data && block.maxsize >= bytes.size()) {
        std::memcpy(block.data, bytes.data(), bytes.size());
        block.chunk->offset = 0;
        block.chunk->size = static_cast<uint32_t>(bytes.size());
        block.chunk->stride = 0;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->pts = -1;
            header->flags = 0;
            header->seq = node.sequence++;
            header->dts_offset = 0;
        }
    } else {
        block.chunk->size = 0;
    }
    pw_stream_queue_buffer(node.stream, buffer);
    if (pw_stream_is_driving(node.stream)) pw_stream_trigger_process(node.stream);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    Node& node = *static_cast<Node*>(data);
    pw_loop* loop = pw_main_loop_get_loop(node.loop);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "test_picture_node: %s\n", error ? error : "stream error");
        pw_main_loop_quit(node.loop);
    } else if (state == PW_STREAM_STATE_STREAMING) {
        timespec first{0, 1};
        timespec period{0, static_cast<long>(1000000000LL / node.picture().rate)};
        pw_loop_update_timer(loop, node.timer, &first, &period, false);
    } else {
        pw_loop_update_timer(loop, node.timer, nullptr, nullptr, false);
    }
}

void OnParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    Node& node = *static_cast<Node*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    for (size_t index = 0; index < node.formats.size(); ++index) {
        const Picture& candidate = node.formats[index];
        if (candidate.format == info.format && candidate.width == static_cast<int>(info.size.width) &&
            candidate.height == static_cast<int>(info.size.height)) {
            node.current = index;
        }
    }
    std::printf("format %s %dx%d\n", FormatName(node.picture().format), node.picture().width, node.picture().height);
    std::fflush(stdout);
    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(node.picture().bytes.size())), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(0),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(node.stream, params, 2);
}

// The loop calls this as an ordinary event, not inside a signal handler, so it may use PipeWire
// functions.
void Quit(void* data, int) { pw_main_loop_quit(static_cast<Node*>(data)->loop); }

// Draws the next format from now on, into the buffers of the one negotiated.
void DrawNextUnannounced(void* data, int)
{
    Node& node = *static_cast<Node*>(data);
    node.current = (node.current + 1) % node.formats.size();
    std::printf("unannounced %s %dx%d\n", FormatName(node.picture().format), node.picture().width,
                node.picture().height);
    std::fflush(stdout);
}

// Offers the next format; the link renegotiates, and OnParamChanged hears which it took.
void OfferNext(void* data, int)
{
    Node& node = *static_cast<Node*>(data);
    node.offered = (node.offered + 1) % node.formats.size();
    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* offer = BuildOffer(&builder, node.formats[node.offered]);
    pw_stream_update_params(node.stream, &offer, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: %s NAME [BGRx|RGBx|I420|YUY2 [WIDTH HEIGHT [RATE]]] [--then FORMAT WIDTHxHEIGHT]...\n";
    // The first format's arguments, before any --then.
    int plain = 1;
    while (plain + 1 < argc && std::string(argv[plain + 1]) != "--then") ++plain;
    if (plain < 1 || plain == 3 || plain > 5) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    Node node;
    Picture first;
    if (plain >= 2 && !ParseFormat(argv[2], first.format)) {
        std::fprintf(stderr, "test_picture_node: unknown format '%s'\n", argv[2]);
        return 2;
    }
    if (plain >= 4) {
        first.width = std::atoi(argv[3]);
        first.height = std::atoi(argv[4]);
    }
    if (plain == 5) first.rate = std::atoi(argv[5]);
    node.formats.push_back(first);
    for (int next = plain + 1; next < argc; next += 3) {
        Picture then = first;
        if (next + 2 >= argc || std::string(argv[next]) != "--then" || !ParseFormat(argv[next + 1], then.format) ||
            std::sscanf(argv[next + 2], "%dx%d", &then.width, &then.height) != 2) {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
        node.formats.push_back(then);
    }
    for (Picture& picture : node.formats) {
        if (picture.width <= 0 || picture.height <= 0 || picture.rate <= 0) {
            std::fprintf(stderr, "test_picture_node: the size and the rate must be positive\n");
            return 2;
        }
        picture.Draw();
    }

    pw_init(&argc, &argv);
    node.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(node.loop);
    pw_loop_add_signal(loop, SIGINT, Quit, &node);
    pw_loop_add_signal(loop, SIGTERM, Quit, &node);
    pw_loop_add_signal(loop, SIGUSR1, OfferNext, &node);
    pw_loop_add_signal(loop, SIGUSR2, DrawNextUnannounced, &node);
    node.timer = pw_loop_add_timer(loop, SendPicture, &node);

    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = OnStateChanged;
    events.param_changed = OnParamChanged;
    node.stream = pw_stream_new_simple(loop, argv[1],
                                       pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1],
                                                         PW_KEY_NODE_DESCRIPTION, "Test picture", nullptr),
                                       &events, &node);

    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* format = BuildOffer(&builder, node.picture());
    const int connected =
        pw_stream_connect(node.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
    if (connected < 0) {
        std::fprintf(stderr, "test_picture_node: cannot connect to PipeWire: %s\n", spa_strerror(connected));
        return 1;
    }

    pw_main_loop_run(node.loop);

    pw_stream_destroy(node.stream);
    pw_main_loop_destroy(node.loop);
    pw_deinit();
    return 0;
}
