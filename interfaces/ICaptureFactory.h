#pragma once
// A capture back end: its device monitors and its per-implementation sessions. The host hands
// one to the plug-in's factories (ICaptureRegistry), which call it; a host rarely calls it
// itself. The reference back end's is Backend::CreateBackendFactory().
//
// Threads: the back end's; the reference back end's operations may be called from any thread.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureSession.h"
#include "interfaces/IDeviceMonitor.h"
#include "platform/capture/CaptureSessionInitializer.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE ICaptureFactory : public virtual Core::IRefCountable {
public:
    // The monitor of video devices. Never null. implName: ImplNames::DEFAULT.
    virtual boost::intrusive_ptr<IDeviceMonitor> CreateFirstDeviceMonitor(const std::string& implName) = 0;
    // The monitor of audio devices. Never null.
    virtual boost::intrusive_ptr<IDeviceMonitor> CreateSecondDeviceMonitor(const std::string& implName) = 0;
    // A session capturing the initializer's units, all of implementation implName.
    virtual boost::intrusive_ptr<ICaptureSession> CreateSession(const CaptureSessionInitializer& initializer,
                                                                const std::string& implName) = 0;

protected:
    ~ICaptureFactory() override = default;
};

}  // namespace Quolin::Grabix
