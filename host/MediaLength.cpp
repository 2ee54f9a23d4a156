#include "host/MediaLength.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace Quolin::Host {

namespace {

// The file at path opened, with its streams' parameters found; null when it cannot be read.
// They come from decoding the streams' first frames: the pictures' decoder would raise the
// recorder's peak memory by several megabytes for nothing a length needs, so the pictures are
// left out, and the sound is decoded without threads.
AVFormatContext* OpenForLength(const std::string& path)
{
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    for (unsigned index = 0; index < context->nb_streams; ++index) {
        AVStream* stream = context->streams[index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream->discard = AVDISCARD_ALL;
    }
    std::vector<AVDictionary*> options(context->nb_streams, nullptr);
    for (AVDictionary*& each : options) av_dict_set(&each, "threads", "1", 0);
    const int found = avformat_find_stream_info(context, options.empty() ? nullptr : options.data());
    for (AVDictionary*& each : options) av_dict_free(&each);
    if (found < 0) avformat_close_input(&context);
    return context;
}

}  // namespace

long long MediaLength(const std::string& path)
{
    AVFormatContext* context = OpenForLength(path);
    if (!context) return -1;
    long long length = -1;
    // A length guessed from the bit rate (ADTS, which has no time stamps) is no length.
    if (context->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        if (context->duration != AV_NOPTS_VALUE) {
            length = av_rescale_q(context->duration, AV_TIME_BASE_Q, {1, 1000000});
        } else {
            for (unsigned index = 0; index < context->nb_streams; ++index) {
                const AVStream* stream = context->streams[index];
                if (stream->duration == AV_NOPTS_VALUE) continue;
                const long long start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
                length = std::max<long long>(length, av_rescale_q(start + stream->duration, stream->time_base, {1, 1000000}));
            }
        }
    }
    avformat_close_input(&context);
    return length;
}

long long PacketsLength(const std::string& path)
{
    // A raw stream's packets get their times from its parameters, which the first frames give.
    AVFormatContext* context = OpenForLength(path);
    if (!context) return -1;
    AVPacket* packet = av_packet_alloc();
    long long length = -1;
    while (packet && av_read_frame(context, packet) >= 0) {
        const AVStream* stream = context->streams[packet->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet->pts != AV_NOPTS_VALUE) {
            const long long start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
            const long long end = packet->pts - start + std::max<int64_t>(packet->duration, 0);
            length = std::max<long long>(length, av_rescale_q(end, stream->time_base, {1, 1000000}));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return length;
}

}  // namespace Quolin::Host
