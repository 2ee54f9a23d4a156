/*
 * Makes monitors and sessions by calling whichever factory is held at that moment, so a later
 * registration affects only later calls; nothing made here is kept.
 */
#include "host/Registry.h"

namespace Quolin::Host {

boost::intrusive_ptr<Grabix::IDeviceMonitor> Registry::CreateDeviceMonitor(
    const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory)
{
    if (!monitorFactory) throw std::logic_error("No device-monitor factory has been registered");
    return monitorFactory(factory);
}

boost::intrusive_ptr<Grabix::ICaptureSession> Registry::CreateCaptureSession(
    const Grabix::CaptureSessionInitializer& initializer, const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory)
{
    // Checked before the call, so initializer is unused when this throws.
    if (!sessionFactory) throw std::logic_error("No capture-session factory has been registered");
    return sessionFactory(initializer, factory);
}

}  // namespace Quolin::Host
