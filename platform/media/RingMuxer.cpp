/*
 * Puts a ring in front of an optional file muxer: calls that describe streams go to the file first
 * and are then mirrored in a list of parameters kept here, while packets reach the ring before the
 * file. Where both could answer, as for the path, the header flag or the time bases, the file's
 * answer wins. Streams must be added and described before WriteHeader, which passes the gathered
 * descriptions to the ring, and packets follow after that.
 */
#include "platform/media/RingMuxer.h"

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

class RingMuxer final : public virtual IMuxer {
public:
    // The initialisers rely on the order in which the members are declared: file is set before
    // formatName, which asks it for its format. They read this->file because the parameter of the
    // same name has already been moved from.
    RingMuxer(boost::intrusive_ptr<PacketRing> ring, boost::intrusive_ptr<IMuxer> file, const std::string& formatName)
        : ring(std::move(ring)), file(std::move(file)), formatName(this->file ? this->file->GetFormatName() : formatName)
    {
        if (!this->file) {
            // An empty name and one libavformat does not know both end as a null format, and so in
            // the exception below.
            const AVOutputFormat* format = formatName.empty() ? nullptr : av_guess_format(formatName.c_str(), nullptr, nullptr);
            if (!format) throw std::invalid_argument("No muxer for the format '" + formatName + "'");
            globalHeader = format->flags & AVFMT_GLOBALHEADER;
        }
    }

    ~RingMuxer() override
    {
        for (Stream& stream : streams) avcodec_parameters_free(&stream.parameters);
    }

    std::string GetFormatName() const override { return formatName; }
    const Core::ioPath& GetPath() const override { return file ? file->GetPath() : noPath; }
    bool NeedsGlobalHeader() const override { return file ? file->NeedsGlobalHeader() : globalHeader; }

    int AddStream() override
    {
        const int index = file ? file->AddStream() : static_cast<int>(streams.size());
        // Callers use one index for both sides, so the file's numbering has to match the list
        // here. With two streams kept, the file must answer 2; a file muxer that already had a
        // stream of its own would answer 3 and is refused.
        if (index != static_cast<int>(streams.size())) throw std::logic_error("The streams of a ring muxer come in order");
        AVCodecParameters* parameters = avcodec_parameters_alloc();
        if (!parameters) throw std::bad_alloc();
        try {
            // Until the entry is in the vector nothing owns the parameters, so a failed push_back
            // has to free them by hand.
            streams.push_back({parameters, {0, 1}, {0, 1}});
        } catch (...) {
            avcodec_parameters_free(&parameters);
            throw;
        }
        return index;
    }

    void SetStreamParameters(int index, const AVCodecContext* encoder) override
    {
        if (file) file->SetStreamParameters(index, encoder);
        Stream& stream = At(index);
        CheckFFmpeg(avcodec_parameters_from_context(stream.parameters, encoder), "Cannot set up a stream of",
                    GetPath().str());
        stream.timeBase = encoder->time_base;
        // Other kinds of stream keep the 0/1 set in AddStream.
        if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) stream.frameRate = encoder->framerate;
    }

    void CopyStreamParameters(int index, const AVCodecParameters* parameters, AVRational timeBase,
                              AVRational frameRate) override
    {
        if (file) file->CopyStreamParameters(index, parameters, timeBase, frameRate);
        Stream& stream = At(index);
        CheckFFmpeg(avcodec_parameters_copy(stream.parameters, parameters), "Cannot set up a stream of",
                    GetPath().str());
        stream.timeBase = timeBase;
        stream.frameRate = frameRate;
    }

    void WriteHeader() override
    {
        // The header comes first because writing it may change the time bases. An encoder's 1/25
        // becomes 1/1000 in Matroska, and a packet at 50 then arrives here as 2000; the ring would
        // misread it with the old base.
        if (file) file->WriteHeader();
        std::vector<PacketRing::StreamSpec> specs;
        for (size_t index = 0; index < streams.size(); ++index) {
            Stream& stream = streams[index];
            if (file) stream.timeBase = file->GetStreamTimeBase(static_cast<int>(index));
            specs.push_back({stream.parameters, stream.timeBase, stream.frameRate});
        }
        ring->SetStreams(specs);
    }

    AVRational GetStreamTimeBase(int index) const override
    {
        // Without a file this is the encoder's own time base, so the processor's rescaling changes
        // nothing. A negative index turns into a huge size_t, which at() rejects.
        return file ? file->GetStreamTimeBase(index) : streams.at(static_cast<size_t>(index)).timeBase;
    }

    void WritePacket(AVPacket* packet) override
    {
        // The ring's reference first: the file's muxer takes the packet's contents.
        ring->Push(packet->stream_index, packet);
        if (file) {
            file->WritePacket(packet);
        } else {
            // The size is read before the unref, which resets it to 0. The unref leaves the caller
            // a blank packet, just as a file's muxer would.
            bytesKept += packet->size;
            av_packet_unref(packet);
        }
    }

    void Finish() override
    {
        // The ring ends first, so its streams are closed even if the file's Finish throws. The
        // processor then calls Abort, which ends them a second time.
        ring->EndStreams();
        if (file) file->Finish();
    }

    void Abort() noexcept override
    {
        ring->EndStreams();
        if (file) file->Abort();
    }

    // What the file holds; without one, the bytes that went into the ring.
    long long GetBytesWritten() const noexcept override
    {
        return file ? file->GetBytesWritten() : bytesKept.load(std::memory_order_relaxed);
    }

private:
    struct Stream {
        AVCodecParameters* parameters;  // owned
        // The encoder's or the caller's at first; WriteHeader replaces it with the file's, if
        // there is one.
        AVRational timeBase;
        AVRational frameRate;
    };

    Stream& At(int index)
    {
        if (index < 0 || index >= static_cast<int>(streams.size())) {
            throw std::out_of_range("No stream " + std::to_string(index) + " in the ring muxer");
        }
        return streams[static_cast<size_t>(index)];
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<PacketRing> ring;
    const boost::intrusive_ptr<IMuxer> file;
    const std::string formatName;
    // Stays empty; it exists so that GetPath has something to return a reference to.
    const Core::ioPath noPath;
    bool globalHeader = false;
    std::vector<Stream> streams;
    // Atomic because the processor's control thread reads it for progress reports while the
    // writing thread adds to it.
    std::atomic<long long> bytesKept{0};
};

}  // namespace

boost::intrusive_ptr<IMuxer> CreateRingMuxer(const boost::intrusive_ptr<PacketRing>& ring,
                                             const boost::intrusive_ptr<IMuxer>& file, const std::string& formatName)
{
    if (!ring) throw std::invalid_argument("A ring muxer needs a ring");
    return new RingMuxer(ring, file, formatName);
}

}  // namespace Quolin::Proc
