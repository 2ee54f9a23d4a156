#pragma once
// Presets: the framework's starting settings for a codec, as a settings tree that a caller
// adjusts and hands to an encoder (ICodecFactory.h says what the keys mean).
//
//   auto helper = CreateDataHelper(IPreset::KEY_FILTER_VIDEO_CODEC, CODEC_ID_H264);
//   Core::Property settings = helper->GetProperty();
//   settings.SetChild(IFormatCodec::TAG_QUALITY, 14);
//
// The presets:
// - H.264: constant quality 23 (VBR), x264 preset "medium" and profile "high", a key frame
//   at least every 250 frames, at most 3 B-frames in a row.
// - QuickTime Animation: lossless run-length coding, a key frame every 60 frames.
// - MJPEG: every picture a key frame, fixed quantizer 3 (near-lossless).
// - Any other codec: the codec id alone, so that the encoder's defaults apply.
//
// Threads: any thread; a helper is a value once made.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"

namespace Quolin::Conf {

class QUOLIN_INTERFACE IPreset {
public:
    // Selects the presets of one video codec; the value is a codec id (MediaIds.h).
    static const std::string KEY_FILTER_VIDEO_CODEC;

protected:
    ~IPreset() = default;
};

// The presets that a filter selects.
class QUOLIN_INTERFACE IDataHelper : public virtual Core::IRefCountable {
public:
    // The selected preset's settings tree, a copy the caller may change.
    virtual Core::Property GetProperty() const = 0;

protected:
    ~IDataHelper() override = default;
};

// The presets whose filterKey is filterValue. Throws std::invalid_argument for a key the
// framework does not know, or a codec id FFmpeg does not know.
boost::intrusive_ptr<IDataHelper> CreateDataHelper(const std::string& filterKey, const std::string& filterValue);

}  // namespace Quolin::Conf
