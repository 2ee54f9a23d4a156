#pragma once
// The host's registry of capture components; the capture plug-in registers into it. The host
// implements it (or takes the host-support library's Registry) and hands it to Registrator,
// which registers, in this order: a new device listener, the device-monitor factory and the
// capture-session factory. Afterwards the host makes its monitors and sessions through the
// registry.
//
//   Registrator(&registry);   // on the thread that runs the host's Qt event loop
//   auto session = registry.CreateCaptureSession({units, nullptr, nullptr, Proc::PixFmt::NONE}, backEnd);
//   auto monitor = registry.CreateDeviceMonitor(backEnd);
//
// Threads: Registrator calls the Register operations on its caller's thread. The factories
// registered may be called from any thread. The registry itself is the host's: it says which
// threads its look-ups may be called on.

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
    // What the host looks up after registration: the device listener registered, and the
    // registered factories called with its arguments. A new monitor over factory's two
    // monitors, and a new composite session over initializer's units; each holds the one
    // reference of the result, and throws what the back end throws.
    virtual boost::intrusive_ptr<IDeviceListener> GetDeviceListener() const = 0;
    virtual boost::intrusive_ptr<IDeviceMonitor> CreateDeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory) = 0;
    // initializer refers to the units and the effect factory it was made from: make it in the
    // call, or keep them alive until the call returns. The session keeps copies of what it needs.
    virtual boost::intrusive_ptr<ICaptureSession> CreateCaptureSession(const CaptureSessionInitializer& initializer,
                                                                       const boost::intrusive_ptr<ICaptureFactory>& factory) = 0;
    // What a plug-in registers. The arguments are temporaries: copy what you keep.
    virtual void RegisterDeviceMonitorFactory(const DeviceMonitorFactory& factory) = 0;
    virtual void RegisterCaptureSessionFactory(const CaptureSessionFactory& factory) = 0;
    virtual void RegisterDeviceListener(const boost::intrusive_ptr<IDeviceListener>& listener) = 0;
};

}  // namespace Quolin::Grabix
