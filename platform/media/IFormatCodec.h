#pragma once
// Formats: what a stream's frames are (sample layout or picture size and rate) together with
// the codec settings an encoder is to use for them.
//
//   auto format = IFormatCodecAudio::Create();
//   format->SetCodecID(CODEC_ID_AAC);
//   format->SetBitrate(256000);
//   Core::Property settings = format->GetProperty();   // what an encoder is built from
//
// Threads: a format is set up by one thread and read-only once it is shared.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"
#include "platform/foundation/Rational.h"
#include "platform/media/MediaTypes.h"

namespace Quolin::Proc {

class QUOLIN_INTERFACE IFormatCodec : public virtual Core::IRefCountable {
public:
    // Keys and values of the settings tree (GetProperty).
    static const std::string TAG_CODEC_ID;
    static const std::string TAG_BITRATE;
    static const std::string TAG_BITRATE_MODE;
    static const std::string TAG_BITRATE_MODE_CBR;
    static const std::string TAG_BITRATE_MODE_VBR;
    static const std::string TAG_LOSSLESS;
    static const std::string TAG_QUALITY;
    static const std::string TAG_PRESET;
    static const std::string TAG_PROFILE;
    static const std::string TAG_CODEC_OPTIONS_ENCODE;

    virtual std::string GetCodecID() const = 0;
    virtual void SetCodecID(const std::string& codecId) = 0;
    virtual void SetBitrateMode(const std::string& mode) = 0;
    virtual void SetBitrate(long long bitsPerSecond) = 0;
    virtual void SetLossless(bool lossless) = 0;
    // The settings tree: the codec id, bit rate and mode, losslessness, and what the
    // format's kind adds (sample layout; picture size, pixel format and rate).
    virtual Core::Property GetProperty() const = 0;

protected:
    ~IFormatCodec() override = default;
};

class QUOLIN_INTERFACE IFormatCodecAudio : public virtual IFormatCodec {
public:
    static const std::string TAG_SAMPLE_RATE;
    static const std::string TAG_CHANNELS;
    static const std::string TAG_SAMPLE_FORMAT;

    // A format with no codec set; the sample layout is info's (none by default).
    static boost::intrusive_ptr<IFormatCodecAudio> Create(const SampleInfo& info = SampleInfo());

    virtual int GetSampleRate() const = 0;
    virtual SampleInfo GetSampleInfo() const = 0;

protected:
    ~IFormatCodecAudio() override = default;
};

class QUOLIN_INTERFACE IFormatCodecVideo : public virtual IFormatCodec {
public:
    static const std::string TAG_WIDTH;
    static const std::string TAG_HEIGHT;
    static const std::string TAG_PIXEL_FORMAT;
    static const std::string TAG_FRAME_RATE_NUM;
    static const std::string TAG_FRAME_RATE_DEN;
    static const std::string TAG_X264_PRESET_ULTRAFAST;
    static const std::string TAG_X264_PROFILE_HIGH;
    static const std::string TAG_X264_TUNE;
    static const std::string TAG_X264_TUNE_FILM;
    static const std::string TAG_MAX_I_FRAME_INTERVAL;
    static const std::string TAG_MAX_B_FRAME_SEQUENCE;

    static boost::intrusive_ptr<IFormatCodecVideo> Create(PixFmt format, const FrameInfo& info,
                                                          const Core::Rational& frameRate);

    virtual PixFmt GetPixelFormat() const = 0;
    virtual Core::Rational GetFrameRate() const = 0;
    virtual FrameInfo GetFrameInfo() const = 0;

protected:
    ~IFormatCodecVideo() override = default;
};

}  // namespace Quolin::Proc
