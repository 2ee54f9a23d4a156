#pragma once
// DeviceError: a device that cannot be opened or read, with the error a session reports for
// it. Its text names the device and says why: "pulse:mic: the device went away: ...".

#include <stdexcept>
#include <string>

#include "interfaces/ICaptureSession.h"

namespace Quolin::Backend {

class DeviceError : public std::runtime_error {
public:
    DeviceError(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& message)
        : std::runtime_error(message), type(type)
    {
    }
    const Grabix::ICaptureSessionObserver::ErrorType type;
};

}  // namespace Quolin::Backend
