#pragma once
// Device: one capture device of the back end, as its catalogue found it. A value object:
// everything is fixed at construction, so it may be read from any thread.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/capture/ICaptureDevice.h"
#include "platform/foundation/Rational.h"

namespace Quolin::Backend {

// Implementation names, one per way of capturing.
struct ImplName {
    static const std::string TEST;
    static const std::string V4L2;
    static const std::string ALSA;
    static const std::string PULSE;
    static const std::string X11;
    static const std::string PIPEWIRE;
    static const std::string PORTAL;
};

// The picture a video device delivers when its settings say nothing.
using DefaultMode = Grabix::VideoMode;

class Device final : public virtual Grabix::ICaptureDevice {
public:
    struct Description {
        std::string id;
        std::string name;
        Grabix::DeviceKind kind = Grabix::DeviceKind::Video;
        std::string implName;
        std::vector<Grabix::VideoModeRange> modes;
        DefaultMode defaultMode;
    };

    static boost::intrusive_ptr<Device> Create(Description description);

    std::string GetId() const override { return description.id; }
    std::string GetName() const override { return description.name; }
    Grabix::DeviceKind GetKind() const override { return description.kind; }
    std::vector<Grabix::VideoModeRange> GetVideoModes() const override { return description.modes; }
    std::string GetImplName() const override { return description.implName; }
    Grabix::VideoMode GetDefaultMode() const override { return description.defaultMode; }

    const Description& Describe() const { return description; }
    // The part of the id after the implementation's prefix: "/dev/video0" of "v4l2:/dev/video0".
    std::string Address() const;

private:
    explicit Device(Description description) : description(std::move(description)) {}
    ~Device() override = default;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const Description description;
};

}  // namespace Quolin::Backend
