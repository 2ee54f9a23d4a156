// The format file and the muxer, on libavformat.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <glog/logging.h>

#include "platform/media/IMuxer.h"
#include "platform/media/MediaError.h"
#include "platform/media/MovHeader.h"
#include "platform/media/MuxerFactory.h"

namespace Quolin::Proc {

namespace {

// Longest stretch of media one stream may run ahead of another in the interleaving queue
// before libavformat writes it anyway: what waits there is lost when the process dies.
constexpr int64_t MAX_INTERLEAVE_DELTA = 1000000;
// Matroska cluster length in milliseconds; a cluster reaches the file only once it is closed,
// and the packets of the latest pictures are still in the encoder (x264 holds back one a frame
// thread, 22 on 15 cores): half a second gets the first cluster out within about a second.
constexpr const char* MATROSKA_CLUSTER_TIME_LIMIT = "500";
// A fragmented MOV carries its index with every fragment instead of only at the end. Its
// header waits for the first fragment, so that an edit list can say where each track starts:
// without one, a track that starts after another would have its first sample stretched back
// to the start of the file.
constexpr const char* MOV_FRAGMENTED_FLAGS = "frag_keyframe+empty_moov+default_base_moof+delay_moov";
// Without video there are no key frames to cut fragments at: cut them by duration (us).
constexpr const char* MOV_AUDIO_FRAGMENT_DURATION = "1000000";
// Where a MOV file's header is looked for when its durations are set: among its first boxes,
// and no larger than this (a fragmented file's header holds no sample tables).
constexpr int MOV_HEADER_SEARCH_BOXES = 8;
constexpr uint64_t MOV_HEADER_MAX_SIZE = 1 << 20;
constexpr AVRational MICROSECONDS{1, 1000000};

class FormatFile final : public virtual IFormatFile {
public:
    void SetFormatName(const std::string& formatName) override { name = formatName; }
    std::string GetFormatName() const override { return name; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    std::string name;
};

class Muxer final : public virtual IMuxer {
public:
    Muxer(const std::string& formatName, boost::intrusive_ptr<Core::IDataOutput> output)
        : formatName(formatName), output(std::move(output))
    {
        const AVOutputFormat* format = av_guess_format(formatName.c_str(), nullptr, nullptr);
        if (formatName.empty() || !format) {
            throw std::invalid_argument("No muxer for the format '" + formatName + "'");
        }
        CheckFFmpeg(avformat_alloc_output_context2(&context, format, nullptr, GetPath().str().c_str()),
                    "Cannot set up a muxer for", GetPath().str());
    }

    ~Muxer() override
    {
        if (state == State::WRITING) Abort();
        avformat_free_context(context);
    }

    std::string GetFormatName() const override { return formatName; }
    const Core::ioPath& GetPath() const override { return output->GetPath(); }
    bool NeedsGlobalHeader() const override { return context->oformat->flags & AVFMT_GLOBALHEADER; }

    int AddStream() override
    {
        RequireState(State::SETTING_UP);
        AVStream* stream = avformat_new_stream(context, nullptr);
        if (!stream) throw std::bad_alloc();
        stream->id = static_cast<int>(context->nb_streams) - 1;
        return stream->index;
    }

    void SetStreamParameters(int index, const AVCodecContext* encoder) override
    {
        RequireState(State::SETTING_UP);
        AVStream* stream = Stream(index);
        CheckFFmpeg(avcodec_parameters_from_context(stream->codecpar, encoder), "Cannot set up a stream of",
                    GetPath().str());
        stream->time_base = encoder->time_base;
        if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) stream->avg_frame_rate = encoder->framerate;
    }

    void CopyStreamParameters(int index, const AVCodecParameters* parameters, AVRational timeBase,
                              AVRational frameRate) override
    {
        RequireState(State::SETTING_UP);
        AVStream* stream = Stream(index);
        CheckFFmpeg(avcodec_parameters_copy(stream->codecpar, parameters), "Cannot set up a stream of",
                    GetPath().str());
        stream->time_base = timeBase;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) stream->avg_frame_rate = frameRate;
    }

    void WriteHeader() override
    {
        RequireState(State::SETTING_UP);
        AVDictionary* options = FormatOptions();
        try {
            context->pb = output->Open();
            state = State::WRITING;
            context->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
            context->flush_packets = 1;
            context->max_interleave_delta = MAX_INTERLEAVE_DELTA;
            CheckFFmpeg(avformat_write_header(context, &options), "Cannot write the header of", GetPath().str());
        } catch (...) {
            av_dict_free(&options);
            throw;
        }
        extents.assign(context->nb_streams, Extent{});
        for (const AVDictionaryEntry* unused = nullptr;
             (unused = av_dict_get(options, "", unused, AV_DICT_IGNORE_SUFFIX));) {
            LOG(WARNING) << "The " << formatName << " muxer does not know the option " << unused->key;
        }
        av_dict_free(&options);
    }

    AVRational GetStreamTimeBase(int index) const override { return Stream(index)->time_base; }

    void WritePacket(AVPacket* packet) override
    {
        RequireState(State::WRITING);
        if (packet->pts != AV_NOPTS_VALUE && packet->stream_index >= 0 &&
            packet->stream_index < static_cast<int>(extents.size())) {
            Extent& extent = extents[packet->stream_index];
            extent.start = std::min(extent.start, packet->pts);
            extent.end = std::max(extent.end, packet->pts + packet->duration);
        }
        CheckFFmpeg(av_interleaved_write_frame(context, packet), "Cannot write to", GetPath().str());
    }

    void Finish() override
    {
        RequireState(State::WRITING);
        const int result = av_write_trailer(context);
        if (result < 0) {
            Abort();
            throw MediaError("Cannot finish", GetPath().str(), result);
        }
        if (std::strcmp(context->oformat->name, "mov") == 0) {
            try {
                SetMovDurations();
            } catch (...) {
                Abort();
                throw;
            }
        }
        state = State::DONE;
        context->pb = nullptr;
        output->Close();
    }

    void Abort() noexcept override
    {
        state = State::DONE;
        context->pb = nullptr;
        output->Abort();
    }

    long long GetBytesWritten() const noexcept override { return output->GetBytesWritten(); }

private:
    enum class State { SETTING_UP, WRITING, DONE };

    void RequireState(State required) const
    {
        if (state != required) throw std::logic_error("The muxer of '" + GetPath().str() + "' cannot do this now");
    }

    AVStream* Stream(int index) const
    {
        if (index < 0 || index >= static_cast<int>(context->nb_streams)) {
            throw std::out_of_range("No stream " + std::to_string(index) + " in the muxer");
        }
        return context->streams[index];
    }

    // The part of the time line a stream's packets cover, in its time base.
    struct Extent {
        int64_t start = std::numeric_limits<int64_t>::max();
        int64_t end = std::numeric_limits<int64_t>::min();
        bool Empty() const { return end < start; }
    };

    // Sets the durations in the header of the finished fragmented MOV file: the movie's, and
    // each track's from the start of the file to the end of its last packet, as the edit
    // lists place them. A header that cannot be read back or is not as expected is left as
    // it is: the file plays all the same, only some readers show a shorter length.
    void SetMovDurations()
    {
        AVIOContext* io = context->pb;
        avio_flush(io);
        if (io->error < 0) throw MediaError("Cannot write to", GetPath().str(), io->error);
        std::vector<uint8_t> moov;
        const long long moovOffset = ReadBackMovHeader(&moov);
        const MovDurationFields fields = FindMovDurationFields(moov.data(), moov.size());
        if (moovOffset < 0 || fields.timescale == 0 || fields.movie.size == 0) {
            LOG(WARNING) << "The header of " << GetPath().str() << " is not as expected: its length stays unset";
            return;
        }
        int64_t fileStart = std::numeric_limits<int64_t>::max();
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (!extents[i].Empty()) {
                fileStart = std::min(fileStart, av_rescale_q(extents[i].start, context->streams[i]->time_base, MICROSECONDS));
            }
        }
        if (fileStart == std::numeric_limits<int64_t>::max()) return;  // nothing was written

        const int64_t end = avio_tell(io);
        auto put = [&](const MovDurationField& field, int64_t microseconds) {
            const int64_t value = av_rescale_rnd(microseconds, fields.timescale, 1000000, AV_ROUND_NEAR_INF);
            if (field.size == 0 || (field.size == 4 && value > UINT32_MAX)) return;  // no room: left as it is
            avio_seek(io, moovOffset + static_cast<int64_t>(field.offset), SEEK_SET);
            if (field.size == 8) {
                avio_wb64(io, static_cast<uint64_t>(value));
            } else {
                avio_wb32(io, static_cast<unsigned>(value));
            }
        };
        int64_t movie = 0;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (extents[i].Empty()) continue;
            const int64_t track = av_rescale_q(extents[i].end, context->streams[i]->time_base, MICROSECONDS) - fileStart;
            movie = std::max(movie, track);
            // The tracks are written in the order of the streams.
            if (fields.tracks.size() == context->nb_streams) put(fields.tracks[i], track);
        }
        put(fields.movie, movie);
        avio_seek(io, end, SEEK_SET);
        avio_flush(io);
        if (io->error < 0) throw MediaError("Cannot write to", GetPath().str(), io->error);
    }

    // Reads the file's moov box into moov; gives its offset, or -1 when none is found among
    // the first boxes or it cannot be read back.
    long long ReadBackMovHeader(std::vector<uint8_t>* moov) const
    {
        const long long fileSize = output->GetBytesWritten();
        long long offset = 0;
        try {
            for (int box = 0; box < MOV_HEADER_SEARCH_BOXES && offset < fileSize; ++box) {
                uint8_t header[16];
                const int count = output->ReadBack(offset, header, sizeof header);
                MovBox found;
                if (!ReadMovBox(header, static_cast<size_t>(count), static_cast<uint64_t>(fileSize - offset), &found)) break;
                if (found.type == "moov") {
                    if (found.size > MOV_HEADER_MAX_SIZE) break;
                    moov->resize(found.size);
                    if (output->ReadBack(offset, moov->data(), static_cast<int>(found.size)) != static_cast<int>(found.size)) break;
                    return offset;
                }
                offset += static_cast<long long>(found.size);
            }
        } catch (const MediaError& error) {
            LOG(WARNING) << error.what();
        }
        moov->clear();
        return -1;
    }

    bool HasVideo() const
    {
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return true;
        }
        return false;
    }

    // What the container needs to stay playable when the writing process dies.
    AVDictionary* FormatOptions() const
    {
        AVDictionary* options = nullptr;
        auto set = [&](const char* key, const char* value) {
            const int result = av_dict_set(&options, key, value, 0);
            if (result < 0) {
                av_dict_free(&options);
                throw MediaError("Cannot set up a muxer for", GetPath().str(), result);
            }
        };
        const char* name = context->oformat->name;
        if (std::strcmp(name, "matroska") == 0) {
            set("cluster_time_limit", MATROSKA_CLUSTER_TIME_LIMIT);
        } else if (std::strcmp(name, "mov") == 0) {
            set("movflags", MOV_FRAGMENTED_FLAGS);
            set("use_editlist", "1");
            // The file starts where its first packet does; the edit lists place the others.
            set("avoid_negative_ts", "make_zero");
            if (!HasVideo()) set("frag_duration", MOV_AUDIO_FRAGMENT_DURATION);
        }
        return options;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const std::string formatName;
    const boost::intrusive_ptr<Core::IDataOutput> output;
    AVFormatContext* context = nullptr;
    State state = State::SETTING_UP;
    std::vector<Extent> extents;  // by stream; from WriteHeader on
};

class MuxerFactory final : public virtual IMuxerFactory {
public:
    boost::intrusive_ptr<IMuxer> CreateMuxer(const boost::intrusive_ptr<IFormatFile>& formatFile,
                                             const boost::intrusive_ptr<Core::IDataOutput>& output) override
    {
        if (!formatFile || !output) throw std::invalid_argument("A muxer needs a format file and an output");
        return new Muxer(formatFile->GetFormatName(), output);
    }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

}  // namespace

boost::intrusive_ptr<IFormatFile> IFormatFile::Create() { return new FormatFile; }

boost::intrusive_ptr<IMuxerFactory> CreateMuxerFactory() { return new MuxerFactory; }

}  // namespace Quolin::Proc
