#pragma once
// InputPlan: how one device is opened, worked out from the device and its settings: which input
// reads it (libavdevice's, with its options, or PulseCapture for a PulseAudio source), whether it
// is paced to real time, and what its pictures are converted to. DeviceReader's, and tests'.
//
//   const InputPlan plan = InputPlan::For(*device, settings);   // throws DeviceError
//   if (plan.viaLibpulse) ... else LibavInput input(plan, ...);

#include <string>
#include <utility>
#include <vector>

#include "backend/Device.h"
#include "platform/foundation/Property.h"
#include "platform/foundation/Rational.h"

namespace Quolin::Backend {

struct InputPlan {
    std::string formatName;  // libavdevice's input format: "lavfi", "video4linux2", ...
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    bool paced = false;           // generated: push at real-time pace
    bool viaLibpulse = false;     // a PulseAudio source, read with PulseCapture rather than libavdevice
    bool viaPipeWire = false;     // a PipeWire node or the portal's screen, read with PipeWireCapture
    bool nonBlocking = false;     // reads return at once when no frame is ready
    int targetPixelFormat = -1;   // AVPixelFormat to convert pictures to; -1: as delivered
    Core::Rational frameRate{0};  // pictures per second; 0: as the device says

    // Throws DeviceError (ERROR_DEVICE_FAILED) for settings the device cannot take.
    static InputPlan For(const Device& device, const Core::Property& settings);
};

}  // namespace Quolin::Backend
