// The framework's own formats behind IFormatCodecAudio::Create and IFormatCodecVideo::Create.

#include "platform/media/IFormatCodec.h"

namespace Quolin::Proc {

// Keeps a description of a stream's frames, fixed at construction, beside codec settings that
// setters may change, and turns both into one settings tree for an encoder. The strings defined
// first are that tree's keys and some of its values. GetProperty in each concrete class has the
// shared base write the codec part through CodecProperty, then adds the sample layout or picture
// part to the same tree. The setters store what they are given unchecked, so CodecProperty decides
// what counts as set. Callers get the concrete classes only through the two Create functions.
const std::string IFormatCodec::TAG_CODEC_ID = "codec_id";
const std::string IFormatCodec::TAG_BITRATE = "bitrate";
const std::string IFormatCodec::TAG_BITRATE_MODE = "bitrate_mode";
const std::string IFormatCodec::TAG_BITRATE_MODE_CBR = "cbr";
const std::string IFormatCodec::TAG_BITRATE_MODE_VBR = "vbr";
const std::string IFormatCodec::TAG_LOSSLESS = "lossless";
const std::string IFormatCodec::TAG_QUALITY = "quality";
const std::string IFormatCodec::TAG_PRESET = "preset";
const std::string IFormatCodec::TAG_PROFILE = "profile";
const std::string IFormatCodec::TAG_CODEC_OPTIONS_ENCODE = "codec_options_encode";

const std::string IFormatCodecAudio::TAG_SAMPLE_RATE = "sample_rate";
const std::string IFormatCodecAudio::TAG_CHANNELS = "channels";
const std::string IFormatCodecAudio::TAG_SAMPLE_FORMAT = "sample_format";

const std::string IFormatCodecVideo::TAG_WIDTH = "width";
const std::string IFormatCodecVideo::TAG_HEIGHT = "height";
const std::string IFormatCodecVideo::TAG_PIXEL_FORMAT = "pixel_format";
const std::string IFormatCodecVideo::TAG_FRAME_RATE_NUM = "frame_rate_num";
const std::string IFormatCodecVideo::TAG_FRAME_RATE_DEN = "frame_rate_den";
const std::string IFormatCodecVideo::TAG_X264_PRESET_ULTRAFAST = "ultrafast";
const std::string IFormatCodecVideo::TAG_X264_PROFILE_HIGH = "high";
const std::string IFormatCodecVideo::TAG_X264_TUNE = "tune";
const std::string IFormatCodecVideo::TAG_X264_TUNE_FILM = "film";
const std::string IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL = "max_i_frame_interval";
const std::string IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE = "max_b_frame_sequence";

namespace {

// What both kinds share: the reference count and the codec settings.
template <class Interface>
class FormatCodecBase : public virtual Interface {
public:
    std::string GetCodecID() const override { return codecId; }
    void SetCodecID(const std::string& newCodecId) override { codecId = newCodecId; }
    void SetBitrateMode(const std::string& mode) override { bitrateMode = mode; }
    void SetBitrate(long long bitsPerSecond) override { bitrate = bitsPerSecond; }
    void SetLossless(bool newLossless) override { lossless = newLossless; }

protected:
    // Builds a new tree on each call from the settings as they stand, so a setter has to run
    // before GetProperty to show in its result. After SetBitrate(256000) alone, the tree has an
    // empty codec_id, bitrate 256000 and lossless 0, but no bitrate_mode.
    Core::Property CodecProperty() const
    {
        Core::Property tree("format");
        tree.SetChild(IFormatCodec::TAG_CODEC_ID, codecId);
        if (!bitrateMode.empty()) tree.SetChild(IFormatCodec::TAG_BITRATE_MODE, bitrateMode);
        // Zero, the initial value, means no rate was given, and a negative rate is dropped the
        // same way. Leaving the key out lets a reader tell an unset rate from a chosen one.
        if (bitrate > 0) tree.SetChild(IFormatCodec::TAG_BITRATE, bitrate);
        // Written even when false, unlike the mode and the rate, so the key is present in every
        // tree.
        tree.SetChild(IFormatCodec::TAG_LOSSLESS, lossless ? 1 : 0);
        return tree;
    }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    std::string codecId;
    std::string bitrateMode;
    long long bitrate = 0;
    bool lossless = false;
};

class FormatCodecAudio final : public FormatCodecBase<IFormatCodecAudio> {
public:
    explicit FormatCodecAudio(const SampleInfo& info) : info(info) {}

    Core::Property GetProperty() const override
    {
        Core::Property tree = CodecProperty();
        tree.SetChild(TAG_SAMPLE_RATE, info.sampleRate);
        tree.SetChild(TAG_CHANNELS, info.channels);
        // Stored as a plain number: a reader has to cast it back to the type of info.format.
        tree.SetChild(TAG_SAMPLE_FORMAT, static_cast<int>(info.format));
        return tree;
    }
    int GetSampleRate() const override { return info.sampleRate; }
    SampleInfo GetSampleInfo() const override { return info; }

private:
    // Const, so the layout stays the same while the codec settings change; another layout takes a
    // new format object.
    const SampleInfo info;
};

class FormatCodecVideo final : public FormatCodecBase<IFormatCodecVideo> {
public:
    FormatCodecVideo(PixFmt format, const FrameInfo& info, const Core::Rational& frameRate)
        : format(format), info(info), frameRate(frameRate)
    {
    }

    Core::Property GetProperty() const override
    {
        Core::Property tree = CodecProperty();
        tree.SetChild(TAG_WIDTH, info.width);
        tree.SetChild(TAG_HEIGHT, info.height);
        tree.SetChild(TAG_PIXEL_FORMAT, static_cast<int>(format));
        // Two integers keep a rate such as 30000/1001 exact, where a single decimal like 29.97
        // would round it.
        tree.SetChild(TAG_FRAME_RATE_NUM, frameRate.numerator());
        tree.SetChild(TAG_FRAME_RATE_DEN, frameRate.denominator());
        return tree;
    }
    PixFmt GetPixelFormat() const override { return format; }
    Core::Rational GetFrameRate() const override { return frameRate; }
    FrameInfo GetFrameInfo() const override { return info; }

private:
    const PixFmt format;
    const FrameInfo info;
    const Core::Rational frameRate;
};

}  // namespace

boost::intrusive_ptr<IFormatCodecAudio> IFormatCodecAudio::Create(const SampleInfo& info)
{
    // The returned pointer takes a reference to the new object, which then lives by its count.
    return new FormatCodecAudio(info);
}

boost::intrusive_ptr<IFormatCodecVideo> IFormatCodecVideo::Create(PixFmt format, const FrameInfo& info,
                                                                  const Core::Rational& frameRate)
{
    return new FormatCodecVideo(format, info, frameRate);
}

}  // namespace Quolin::Proc
