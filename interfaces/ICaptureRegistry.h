#pragma once
// The host's registry of capture components; the capture plug-in registers into it.

#include <functional>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureFactory.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IDeviceListener.h"
#include "interfaces/IDeviceMonitor.h"
#include "platform/capture/CaptureSessionInitializer.h"

namespace Quolin::Grabix {

using DeviceMonitorFactory =
    std::function<boost::intrusive_ptr<IDeviceMonitor>(const boost::intrusive_ptr<ICaptureFactory>&)>;
using CaptureSessionFactory = std::function<boost::intrusive_ptr<ICaptureSession>(
    const CaptureSessionInitializer&, const boost::intrusive_ptr<ICaptureFactory>&)>;

class QUOLIN_INTERFACE ICaptureRegistry {
public:
    virtual ~ICaptureRegistry() = default;
    // What the host looks up after registration.
    virtual boost::intrusive_ptr<IDeviceListener> GetDeviceListener() const = 0;
    virtual boost::intrusive_ptr<IDeviceMonitor> CreateDeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory) = 0;
    virtual boost::intrusive_ptr<ICaptureSession> CreateCaptureSession(const CaptureSessionInitializer& initializer,
                                                                       const boost::intrusive_ptr<ICaptureFactory>& factory) = 0;
    // What a plug-in registers. The arguments are temporaries: copy what you keep.
    virtual void RegisterDeviceMonitorFactory(const DeviceMonitorFactory& factory) = 0;
    virtual void RegisterCaptureSessionFactory(const CaptureSessionFactory& factory) = 0;
    virtual void RegisterDeviceListener(const boost::intrusive_ptr<IDeviceListener>& listener) = 0;
};

}  // namespace Quolin::Grabix
