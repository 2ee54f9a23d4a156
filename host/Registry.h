#pragma once
// The host's registry: what a capture plug-in registers, kept for the host's use.
//
//   Registry registry;
//   Plugin plugin;               // loads the plug-in
//   plugin.Register(registry);   // its Registrator fills the registry
//   auto session = registry.CreateCaptureSession(initializer, backEnd);
//
// Threads: registration and look-ups on one thread (the host's main thread).

#include <stdexcept>

#include "interfaces/ICaptureRegistry.h"

namespace Quolin::Host {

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

    void RegisterDeviceMonitorFactory(const Grabix::DeviceMonitorFactory& factory) override
    {
        monitorFactory = factory;
    }
    void RegisterCaptureSessionFactory(const Grabix::CaptureSessionFactory& factory) override
    {
        sessionFactory = factory;
    }
    void RegisterDeviceListener(const boost::intrusive_ptr<Grabix::IDeviceListener>& newListener) override
    {
        listener = newListener;
    }

private:
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    Grabix::DeviceMonitorFactory monitorFactory;
    Grabix::CaptureSessionFactory sessionFactory;
};

}  // namespace Quolin::Host
