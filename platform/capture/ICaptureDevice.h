#pragma once
// A capture device as a back end describes it: a camera, a microphone, a screen. A value
// object: every operation may be called from any thread.

#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Rational.h"

namespace Quolin::Grabix {

// Whether a device gives sound or pictures.
enum class DeviceKind { Audio, Video };

// One frame size of a video device with the range of frame rates it offers at that size.
struct VideoModeRange {
    unsigned width = 0;   // pixels
    unsigned height = 0;  // pixels
    std::pair<Core::Rational, Core::Rational> frameRates;  // the lowest and the highest, per second
};

// The picture a video device delivers when its settings ask for nothing.
struct VideoMode {
    unsigned width = 0;  // 0: whatever the device is set to
    unsigned height = 0;  // 0: whatever the device is set to
    Core::Rational frameRate{0};  // 0: whatever the device is set to
};

class QUOLIN_INTERFACE ICaptureDevice : public virtual Core::IRefCountable {
public:
    // The identifier a user names the device by ("test:pattern", "v4l2:/dev/video0").
    virtual std::string GetId() const = 0;
    // A name for people.
    virtual std::string GetName() const = 0;
    // Sound or pictures.
    virtual DeviceKind GetKind() const = 0;
    // The video modes the device reports; empty for audio devices.
    virtual std::vector<VideoModeRange> GetVideoModes() const = 0;
    // The implementation that captures the device; devices of one implementation share a
    // back-end session.
    virtual std::string GetImplName() const = 0;
    // What a video device delivers unless its settings say otherwise; all 0 (the default
    // answer) when that is whatever the device is set to, and for audio devices.
    virtual VideoMode GetDefaultMode() const { return VideoMode{}; }

protected:
    ~ICaptureDevice() override = default;
};

}  // namespace Quolin::Grabix
