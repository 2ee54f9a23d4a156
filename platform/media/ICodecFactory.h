#pragma once
// Codecs: which encoders this FFmpeg build has, and encoded streams made from source streams.
//
// An encoded stream pulls frames from its source stream with GetData until it gives null,
// converts each (libswresample, libswscale) to what its libavcodec encoder takes, and
// encodes it. The stream processor (IStreamProcessor.h) drives it; nothing happens before.
//
//   auto codecs = CoreManager::Instance().GetCodecFactory();
//   if (!codecs->GetImplNames(CODEC_ID_AAC, 0, true).empty()) {
//       auto format = IFormatCodecAudio::Create();
//       format->SetCodecID(CODEC_ID_AAC);
//       format->SetBitrate(256000);
//       auto encoded = codecs->CreateAudioEncoder(audioStream, format->GetProperty());
//   }
//
// Settings trees (Core::Property, keys of IFormatCodec.h):
// - TAG_CODEC_ID names the codec (MediaIds.h). The first encoder GetImplNames lists is used.
// - TAG_BITRATE_MODE TAG_BITRATE_MODE_CBR with TAG_BITRATE b: a constant b bits a second.
//   Without a TAG_BITRATE the mode has no rate to hold, and TAG_QUALITY sets a constant
//   quantizer instead (qp for H.264, qscale for MJPEG).
// - TAG_BITRATE_MODE TAG_BITRATE_MODE_VBR with TAG_QUALITY q: constant quality (crf q for
//   H.264, qscale q for MJPEG); without TAG_QUALITY, an average of TAG_BITRATE.
// - Video: TAG_MAX_I_FRAME_INTERVAL, the key-frame interval in frames;
//   TAG_MAX_B_FRAME_SEQUENCE, the most B-frames in a row; TAG_CODEC_OPTIONS_ENCODE, whose
//   children are the encoder's own options by name (libx264: TAG_PRESET, TAG_PROFILE,
//   TAG_X264_TUNE).
// - Audio: TAG_SAMPLE_RATE and TAG_CHANNELS above 0 ask for that rate or channel count
//   instead of the source's.
// The source's own format (GetFormatCodec) gives the picture size, pixel format and frame
// rate, or the sample layout; the encoder's pixel and sample formats are chosen from what it
// lists, closest to the source's.
//
// Threads: the factory may be used from any thread. An encoded stream is driven by one
// thread at a time; Terminate may be called from any thread.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/avutil.h>
}

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"
#include "platform/media/IStream.h"

struct AVCodecContext;
struct AVPacket;

namespace Quolin::Proc {

// Takes the packets that an encoded stream produces, in the order they come.
class IPacketSink {
public:
    // packet: times in the encoder's time base; the sink may take its contents.
    virtual void WritePacket(AVPacket* packet) = 0;

protected:
    ~IPacketSink() = default;
};

class QUOLIN_INTERFACE IEncodedStream : public virtual Core::IRefCountable {
public:
    virtual AVMediaType GetMediaType() const = 0;
    // The libavcodec encoder's name ("libx264").
    virtual std::string GetEncoderName() const = 0;
    // Configures and opens the encoder; globalHeader when the container wants the codec
    // headers out of band. Reads the source's format, not its frames. Throws MediaError
    // when the encoder refuses the settings or the format, std::invalid_argument when the
    // source's format is incomplete.
    virtual void Open(bool globalHeader) = 0;
    // The open encoder, whose parameters the container's stream takes. After Open.
    virtual const AVCodecContext* GetCodecContext() const = 0;
    // Reads the next frame from the source (waiting as long as the source's GetData does) and
    // keeps it for EncodeNext: a reader goes on reading while the encoder opens, so that a
    // source that holds only a few frames (a capture stream's queue) does not overflow
    // meanwhile. May run while Open runs on another thread. The duration (us) of the frame
    // kept, or -1 when the source has ended; nothing was read then.
    virtual long long ReadAhead() = 0;
    // Converts and encodes the next frame, the oldest one read ahead or else the next one
    // read from the source (waiting as long as the source's GetData does), and gives the
    // packets that come out to sink. False when the source has ended; nothing was read then.
    // Throws MediaError.
    virtual bool EncodeNext(IPacketSink& sink) = 0;
    // At the end: encodes what is still held (the last, partial audio frame) and drains the
    // encoder into sink. Throws MediaError.
    virtual void Flush(IPacketSink& sink) = 0;
    // Ends the source stream (IStream::Terminate): a reader waiting in EncodeNext wakes,
    // and EncodeNext gives false from then on. Any thread.
    virtual void Terminate() = 0;
    // Frames read from the source so far.
    virtual long long GetFramesRead() const = 0;

protected:
    ~IEncodedStream() override = default;
};

class QUOLIN_INTERFACE ICodecFactory : public virtual Core::IRefCountable {
public:
    // Names of the libavcodec encoders (encoders true) or decoders (false) for codecId that
    // this FFmpeg build has and that can be opened here, FFmpeg's preferred one first;
    // hardware codecs, which need a device, are left out. Empty for a codec without any, or an
    // unknown codec id. flags: 0 (no others are defined).
    virtual std::vector<std::string> GetImplNames(const std::string& codecId, int flags, bool encoders) = 0;

    // An encoded audio stream of source with settings (a format's GetProperty). Throws
    // std::invalid_argument when there is no encoder for the settings' codec.
    virtual boost::intrusive_ptr<IEncodedStream> CreateAudioEncoder(const boost::intrusive_ptr<IStreamAudio>& source,
                                                                    const Core::Property& settings) = 0;
    // An encoded video stream of source with settings (a preset tree). Throws
    // std::invalid_argument when there is no encoder for the settings' codec.
    virtual boost::intrusive_ptr<IEncodedStream> CreateVideoEncoder(const boost::intrusive_ptr<IStreamVideo>& source,
                                                                    const Core::Property& settings) = 0;

    // For tests of what happens without some encoders: the encoders named here are treated
    // as missing by GetImplNames and the Create operations until the next call. An empty
    // list hides none.
    virtual void SetHiddenEncoders(const std::vector<std::string>& encoderNames) = 0;

protected:
    ~ICodecFactory() override = default;
};

}  // namespace Quolin::Proc
