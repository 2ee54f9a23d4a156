/*
 * Builds default encoder settings for a video codec chosen by name. CreateDataHelper checks the
 * filter key, then looks the name up among FFmpeg's codec descriptors, and only then has
 * VideoPreset fill in the property tree, which a reference-counted DataHelper holds unchanged for
 * its callers.
 */
#include <stdexcept>

extern "C" {
#include <libavcodec/codec_desc.h>
}

#include "platform/media/IFormatCodec.h"
#include "platform/media/IPreset.h"
#include "platform/media/MediaIds.h"

namespace Quolin::Conf {

const std::string IPreset::KEY_FILTER_VIDEO_CODEC = "video_codec";

namespace {

using Proc::IFormatCodec;
using Proc::IFormatCodecVideo;

// A codec without a branch here still gets a preset, holding just its codec id, and no error.
Core::Property VideoPreset(const std::string& codecId)
{
    Core::Property preset(codecId);
    preset.SetChild(IFormatCodec::TAG_CODEC_ID, codecId);
    if (codecId == Proc::CODEC_ID_H264) {
        preset.SetChild(IFormatCodec::TAG_BITRATE_MODE, IFormatCodec::TAG_BITRATE_MODE_VBR);
        preset.SetChild(IFormatCodec::TAG_QUALITY, 23);
        // The reference is used up before more children are added to preset, so it need not
        // outlive those changes.
        Core::Property& options = preset[IFormatCodec::TAG_CODEC_OPTIONS_ENCODE];
        options.SetChild(IFormatCodec::TAG_PRESET, std::string("medium"));
        options.SetChild(IFormatCodec::TAG_PROFILE, IFormatCodecVideo::TAG_X264_PROFILE_HIGH);
        preset.SetChild(IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, 250LL);
        preset.SetChild(IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE, 3);
    } else if (codecId == Proc::CODEC_ID_QTRLE) {
        preset.SetChild(IFormatCodec::TAG_BITRATE_MODE, IFormatCodec::TAG_BITRATE_MODE_CBR);
        preset.SetChild(IFormatCodec::TAG_LOSSLESS, 1);
        preset[IFormatCodec::TAG_CODEC_OPTIONS_ENCODE];
        preset.SetChild(IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, 60LL);
        preset.SetChild(IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE, 0);
    } else if (codecId == Proc::CODEC_ID_MJPEG) {
        preset.SetChild(IFormatCodec::TAG_BITRATE_MODE, IFormatCodec::TAG_BITRATE_MODE_CBR);
        preset.SetChild(IFormatCodec::TAG_QUALITY, 3);
        preset[IFormatCodec::TAG_CODEC_OPTIONS_ENCODE];
        // Motion JPEG codes each picture on its own, hence an interval of 1 and no B frames.
        preset.SetChild(IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, 1LL);
        preset.SetChild(IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE, 0);
    }
    return preset;
}

class DataHelper final : public virtual IDataHelper {
public:
    explicit DataHelper(Core::Property preset) : preset(std::move(preset)) {}

    Core::Property GetProperty() const override { return preset; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const Core::Property preset;
};

}  // namespace

boost::intrusive_ptr<IDataHelper> CreateDataHelper(const std::string& filterKey, const std::string& filterValue)
{
    if (filterKey != IPreset::KEY_FILTER_VIDEO_CODEC) {
        throw std::invalid_argument("No presets are filtered by '" + filterKey + "'");
    }
    // The lookup takes codec names, not encoder names: h264 is found, libx264 is not. A descriptor
    // does not prove that this FFmpeg build can encode the codec. The type check turns away names
    // such as aac, which exist but are audio.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(filterValue.c_str());
    if (!descriptor || descriptor->type != AVMEDIA_TYPE_VIDEO) {
        throw std::invalid_argument("No video codec is called '" + filterValue + "'");
    }
    return new DataHelper(VideoPreset(filterValue));
}

}  // namespace Quolin::Conf
