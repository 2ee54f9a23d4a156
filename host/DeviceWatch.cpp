/*
 * Writes a line to stdout for each device notification for as long as the object lives. The
 * constructor subscribes to the registry's listener, when there is one, and to a monitor of its
 * own; the destructor unsubscribes in reverse order. Listener notifications print directly, while
 * monitor reports go through Print, which posts them.
 */
#include "host/DeviceWatch.h"

#include <iostream>

namespace Quolin::Host {

DeviceWatch::DeviceWatch(HostSupport::Registry& registry, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd)
    : listener(registry.GetDeviceListener()), monitor(registry.CreateDeviceMonitor(backEnd))
{
    if (listener) listener->Subscribe(this);
    monitor->Subscribe(this);
}

DeviceWatch::~DeviceWatch()
{
    // Once Unsubscribe returns no report reaches this watch; posted lines die with the poster.
    monitor->Unsubscribe(this);
    if (listener) listener->Unsubscribe(this);
}

void DeviceWatch::OnDeviceChanged(const std::string&)
{
    std::cout << "devices changed" << std::endl;
}

void DeviceWatch::OnDeviceAdded(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device)
{
    Print("added", device);
}

void DeviceWatch::OnDeviceRemoved(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device)
{
    Print("removed", device);
}

void DeviceWatch::Print(const char* what, const boost::intrusive_ptr<Grabix::ICaptureDevice>& device)
{
    // The text is put together on the reporting thread and copied into the lambda, so the posted
    // call needs nothing of the device or of what.
    std::string line = std::string(what) + '\t' + device->GetId() + '\t' +
                       (device->GetKind() == Grabix::DeviceKind::Video ? "video" : "audio") + '\t' +
                       device->GetImplName() + '\t' + device->GetName();
    poster.Post([line] { std::cout << line << std::endl; });
}

}  // namespace Quolin::Host
