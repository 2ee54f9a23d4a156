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

#include "platform/foundation/UpTime.h"
#include "platform/media/IMuxer.h"
#include "platform/media/MediaError.h"
#include "platform/media/MovFragments.h"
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
// The muxer holds a fragment's media in memory until the fragment is complete: one cut at key
// frames alone holds a second of a screen's QuickTime Animation (hundreds of MiB at 1080p60).
// A fragment is also cut before it grows past this many bytes, so that what is held (and what a
// killed recording loses) stays small; its first sample is then a sync sample or not, as the
// fragment's sample flags say.
constexpr const char* MOV_FRAGMENT_SIZE = "4194304";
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
        starts.assign(context->nb_streams, NO_START);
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
            packet->stream_index < static_cast<int>(starts.size())) {
            int64_t& start = starts[packet->stream_index];
            start = std::min(start, packet->pts);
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
                CompleteMovFile();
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

    static constexpr int64_t NO_START = std::numeric_limits<int64_t>::max();

    // Makes the finished fragmented MOV file a standard one, in place: a header that indexes
    // every sample where it lies (MovHeader.h) is appended, and then the header the file was
    // written with becomes the start of one mdat box that holds it and all the fragments as
    // they are. No media moves. Until that last write the file is the fragmented file it was,
    // with a second header that readers skip, so that it plays however the process ends. A
    // file that cannot be read back or is not as expected stays fragmented: it plays all the
    // same, only some readers find no length or frame count in it.
    void CompleteMovFile()
    {
        const long long began = Core::GetUpTime();
        AVIOContext* io = context->pb;
        avio_flush(io);
        if (io->error < 0) throw MediaError("Cannot write to", GetPath().str(), io->error);
        const long long fileSize = output->GetBytesWritten();
        MovFileIndex index;
        std::vector<uint8_t> moov;
        auto readBack = [&](uint64_t offset, uint8_t* data, size_t size) {
            const int read = output->ReadBack(static_cast<long long>(offset), data, static_cast<int>(size));
            return static_cast<size_t>(std::max(0, read));
        };
        try {
            index = IndexMovFile(readBack, static_cast<uint64_t>(fileSize));
            if (index.tracks.empty()) return;  // nothing was recorded
            moov = CompleteMovHeader(index.moov, index.tracks, MovEdits());
        } catch (const std::exception& error) {
            // MovFormatError, or a MediaError or std::logic_error of a file that cannot be read back
            LOG(WARNING) << "Cannot index the media of " << GetPath().str() << " (" << error.what()
                         << "): the file stays fragmented";
            return;
        }

        const int64_t end = static_cast<int64_t>(index.end);
        avio_seek(io, end, SEEK_SET);
        avio_write(io, moov.data(), static_cast<int>(moov.size()));
        avio_flush(io);
        if (io->error < 0) throw MediaError("Cannot write to", GetPath().str(), io->error);
        output->Sync();  // the new header is on the disk before the old one is given up

        const std::vector<uint8_t> mdat = MovMediaBoxHeader(index.end - index.moovOffset);
        avio_seek(io, static_cast<int64_t>(index.moovOffset), SEEK_SET);
        avio_write(io, mdat.data(), static_cast<int>(mdat.size()));
        avio_seek(io, end + static_cast<int64_t>(moov.size()), SEEK_SET);
        avio_flush(io);
        if (io->error < 0) throw MediaError("Cannot write to", GetPath().str(), io->error);
        size_t samples = 0;
        for (const MovTrackIndex& track : index.tracks) samples += track.samples.size();
        VLOG(30) << "Indexed the " << samples << " samples of " << GetPath().str() << " in a header of " << moov.size()
                 << " bytes, in " << (Core::GetUpTime() - began) / 1000.0 << " ms";
    }

    // Where each stream's media is shown: from the file's start, which is where the earliest
    // stream's first sample is, and without what its encoder put before it (AAC's priming,
    // which the first packet starts with), so that streams that started together start
    // together at 0.
    std::vector<MovTrackEdit> MovEdits() const
    {
        std::vector<MovTrackEdit> edits(context->nb_streams);
        std::vector<int64_t> shown(context->nb_streams, NO_START);  // us
        int64_t fileStart = NO_START;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (starts[i] == NO_START) continue;
            const AVCodecParameters* parameters = context->streams[i]->codecpar;
            shown[i] = av_rescale_q(starts[i], context->streams[i]->time_base, MICROSECONDS);
            if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->initial_padding > 0 && parameters->sample_rate > 0) {
                edits[i].skip = parameters->initial_padding;
                edits[i].skipRate = parameters->sample_rate;
                shown[i] += av_rescale(parameters->initial_padding, 1000000, parameters->sample_rate);
            }
            fileStart = std::min(fileStart, shown[i]);
        }
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (shown[i] != NO_START) edits[i].delay = shown[i] - fileStart;
        }
        return edits;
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
            set("frag_size", MOV_FRAGMENT_SIZE);
        }
        return options;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const std::string formatName;
    const boost::intrusive_ptr<Core::IDataOutput> output;
    AVFormatContext* context = nullptr;
    State state = State::SETTING_UP;
    std::vector<int64_t> starts;  // by stream, its earliest packet's time in its time base; from WriteHeader on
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
