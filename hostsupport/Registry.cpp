/*
 * Keeps the factories that registration hands over and calls them when a monitor or session is
 * asked for. Registration has to come first, or creation throws std::logic_error; registering
 * again replaces the factory for later creations and leaves objects already made alone.
 */
#include "hostsupport/Registry.h"

#include <stdexcept>

namespace Quolin::HostSupport {

boost::intrusive_ptr<Grabix::IDeviceMonitor> Registry::CreateDeviceMonitor(
    const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory)
{
    if (!monitorFactory) throw std::logic_error("No device-monitor factory has been registered");
    return monitorFactory(factory);
}

boost::intrusive_ptr<Grabix::ICaptureSession> Registry::CreateCaptureSession(
    const Grabix::CaptureSessionInitializer& initializer, const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory)
{
    // Checked apart from the monitor's factory: either can be registered without the other.
    if (!sessionFactory) throw std::logic_error("No capture-session factory has been registered");
    return sessionFactory(initializer, factory);
}

void Registry::RegisterDeviceMonitorFactory(const Grabix::DeviceMonitorFactory& factory) { monitorFactory = factory; }

void Registry::RegisterCaptureSessionFactory(const Grabix::CaptureSessionFactory& factory) { sessionFactory = factory; }

void Registry::RegisterDeviceListener(const boost::intrusive_ptr<Grabix::IDeviceListener>& newListener)
{
    // One listener is held at a time; a new one takes the place of the last.
    listener = newListener;
}

}  // namespace Quolin::HostSupport
