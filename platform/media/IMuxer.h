#pragma once
// Muxers: a container file being written. A muxer owns libavformat's output context for one
// file; the stream processor adds the encoders' streams, writes the header, hands it the
// encoded packets and finishes the file.
//
//   auto muxer = CoreManager::Instance().GetMuxerFactory()->CreateMuxer(formatFile, output);
//   int index = muxer->AddStream();
//   ... open the encoder (global header when muxer->NeedsGlobalHeader()) ...
//   muxer->SetStreamParameters(index, encoderContext);
//   muxer->WriteHeader();                         // the file is created here
//   muxer->WritePacket(packet);                   // times in GetStreamTimeBase(index)
//   muxer->Finish();                              // trailer written, file closed
//
// The files are written to survive a crash: a Matroska file is cut into clusters of half a
// second, a MOV file into fragments at each key frame (about a second apart; its header comes
// with the first), and every packet is flushed to the file as it is written, so that a
// recording cut off by a killed process stays playable up to about its last second. Finish
// makes a MOV file a standard one in place, without moving its media: a header with sample
// tables of all of it is appended (see CompleteMovFile in Muxer.cpp).
//
// Each stream keeps its own start: a file starts with its earliest packet, and a stream that
// starts later starts later in the file too (an edit list in MOV), never with its first
// frame stretched back to the start. A finished MOV file leaves out AAC's priming in its edit
// list: its earliest sample shown starts it, and streams that started together start at 0.
//
// Threads: a muxer is not thread-safe; its user calls it from one thread at a time.
// GetBytesWritten may be called from any thread.

#include <string>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/ioPath.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/IFormatFile.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVPacket;

namespace Quolin::Proc {

class QUOLIN_INTERFACE IMuxer : public virtual Core::IRefCountable {
public:
    virtual std::string GetFormatName() const = 0;
    virtual const Core::ioPath& GetPath() const = 0;
    // True when the container keeps codec headers out of band: encoders for it must be
    // opened with AV_CODEC_FLAG_GLOBAL_HEADER.
    virtual bool NeedsGlobalHeader() const = 0;
    // Adds a stream and gives its index. Before WriteHeader.
    virtual int AddStream() = 0;
    // Copies the parameters of an open encoder to the stream, with the encoder's time base as
    // the wish for the stream's. Before WriteHeader.
    virtual void SetStreamParameters(int index, const AVCodecContext* encoder) = 0;
    // Copies parameters of packets that come from elsewhere than an open encoder (kept from
    // an earlier encoding, say), with timeBase as the wish for the stream's and the video's
    // frameRate ({0, 1} when unknown). Before WriteHeader.
    virtual void CopyStreamParameters(int index, const AVCodecParameters* parameters, AVRational timeBase,
                                      AVRational frameRate) = 0;
    // Creates the file and writes the header; from then on the streams' time bases are
    // final. Throws MediaError.
    virtual void WriteHeader() = 0;
    virtual AVRational GetStreamTimeBase(int index) const = 0;
    // Writes packet, its times in its stream's time base, interleaved by time with the other
    // streams' packets; takes the packet's contents and leaves it blank. Throws MediaError;
    // after a failure nothing more may be written.
    virtual void WritePacket(AVPacket* packet) = 0;
    // Writes the packets still held for interleaving and the trailer, and closes the file.
    // Throws MediaError; the file is closed either way.
    virtual void Finish() = 0;
    // Closes the file at once without writing anything more.
    virtual void Abort() noexcept = 0;
    virtual long long GetBytesWritten() const noexcept = 0;

protected:
    ~IMuxer() override = default;
};

class QUOLIN_INTERFACE IMuxerFactory : public virtual Core::IRefCountable {
public:
    // A muxer writing output in the container that formatFile names. Nothing is written
    // until WriteHeader. Throws std::invalid_argument for a format libavformat cannot write.
    // Any thread.
    virtual boost::intrusive_ptr<IMuxer> CreateMuxer(const boost::intrusive_ptr<IFormatFile>& formatFile,
                                                     const boost::intrusive_ptr<Core::IDataOutput>& output) = 0;

protected:
    ~IMuxerFactory() override = default;
};

}  // namespace Quolin::Proc
