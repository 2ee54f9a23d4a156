#pragma once
// --watch-devices: one line on stdout per device-listener notification ("devices changed")
// and per device-monitor report ("added" or "removed", then the device's id, kind,
// implementation and name, tab-separated), as they come.
//
//   DeviceWatch watch(registry, backEnd);   // watching from here on
//   app.exec();
//
// Threads: made, run and destroyed on the main thread, whose Qt event loop delivers the
// listener's notifications; monitor reports come on the back end's thread and are posted
// to the main thread, so that lines never mix.

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "hostsupport/Poster.h"
#include "hostsupport/Registry.h"
#include "interfaces/IDeviceListener.h"
#include "interfaces/IDeviceMonitor.h"

namespace Quolin::Host {

class DeviceWatch final : private Grabix::IDeviceListenerObserver, private Grabix::IDeviceMonitorObserver {
public:
    DeviceWatch(HostSupport::Registry& registry, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd);
    ~DeviceWatch() override;

private:
    void OnDeviceChanged(const std::string& deviceId) override;
    void OnDeviceAdded(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device) override;
    void OnDeviceRemoved(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device) override;
    void Print(const char* what, const boost::intrusive_ptr<Grabix::ICaptureDevice>& device);

    HostSupport::Poster poster;  // the lines of monitor reports
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    boost::intrusive_ptr<Grabix::IDeviceMonitor> monitor;
};

}  // namespace Quolin::Host
