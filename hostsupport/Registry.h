#pragma once
// Registry: the registry a host hands to the plug-in's Registrator. It keeps what the plug-in
// registers (the device listener and the two factories) and answers the host's look-ups with
// it.
//
//   HostSupport::Registry registry;
//   HostSupport::Plugin plugin;   // loads the plug-in
//   plugin.Register(registry);    // its Registrator fills the registry
//   auto session = registry.CreateCaptureSession({units, nullptr, nullptr, Proc::PixFmt::NONE}, backEnd);
//
// Threads: registration and look-ups on one thread at a time (the host's Qt thread, where
// Registrator is called); what the factories make follows its own rules.

#include "interfaces/ICaptureRegistry.h"

namespace Quolin::HostSupport {

class Registry final : public Grabix::ICaptureRegistry {
public:
    // The listener registered last; null before any registration.
    boost::intrusive_ptr<Grabix::IDeviceListener> GetDeviceListener() const override { return listener; }
    // Through the factories registered last; throw std::logic_error before registration.
    boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateDeviceMonitor(
        const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory) override;
    boost::intrusive_ptr<Grabix::ICaptureSession> CreateCaptureSession(
        const Grabix::CaptureSessionInitializer& initializer,
        const boost::intrusive_ptr<Grabix::ICaptureFactory>& factory) override;

    // What the plug-in registers; each replaces what was registered before.
    void RegisterDeviceMonitorFactory(const Grabix::DeviceMonitorFactory& factory) override;
    void RegisterCaptureSessionFactory(const Grabix::CaptureSessionFactory& factory) override;
    void RegisterDeviceListener(const boost::intrusive_ptr<Grabix::IDeviceListener>& newListener) override;

private:
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    Grabix::DeviceMonitorFactory monitorFactory;
    Grabix::CaptureSessionFactory sessionFactory;
};

}  // namespace Quolin::HostSupport
