/*
 * Joins two device monitors obtained from one factory into a single monitor. The constructor
 * obtains both children before subscribing to either; queries then go to the children in that
 * order, and their reports are passed on to this object's own observers. Relays enter through
 * calls, which teardown closes after leaving the children, so that none is still running when the
 * object goes.
 */
#include "CaptureUtil/DeviceMonitor/DeviceMonitor.h"

#include <stdexcept>

#include "platform/media/ImplNames.h"

namespace Quolin::Grabix {

namespace {

boost::intrusive_ptr<IDeviceMonitor> Required(boost::intrusive_ptr<IDeviceMonitor> monitor, const char* which)
{
    if (!monitor) {
        throw std::runtime_error(std::string("The capture back end gave no ") + which +
                                 " device monitor for implementation \"" + Proc::ImplNames::DEFAULT + "\"");
    }
    return monitor;
}

}  // namespace

DeviceMonitor::DeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory)
{
    // Both children are held before the first subscription, so a throw from either of these lines
    // leaves nothing to withdraw.
    children.push_back(Required(factory->CreateFirstDeviceMonitor(Proc::ImplNames::DEFAULT), "first"));
    children.push_back(Required(factory->CreateSecondDeviceMonitor(Proc::ImplNames::DEFAULT), "second"));
    try {
        for (const auto& child : children) child->Subscribe(this);
    } catch (...) {
        // No destructor runs for a half-built object: withdraw what was subscribed and let a
        // relay that has already begun finish before the memory goes.
        LeaveChildren();
        calls.Close();
        throw;
    }
}

DeviceMonitor::~DeviceMonitor()
{
    // Leaving first stops new relays at their source, so closing has only those already under way
    // to wait for.
    LeaveChildren();
    calls.Close();
}

void DeviceMonitor::LeaveChildren() noexcept
{
    // After a failed construction this also reaches a child that was never subscribed to.
    for (const auto& child : children) child->Unsubscribe(this);
}

std::vector<boost::intrusive_ptr<ICaptureDevice>> DeviceMonitor::GetDevices(int selector)
{
    std::vector<boost::intrusive_ptr<ICaptureDevice>> devices;
    for (const auto& child : children) {
        std::vector<boost::intrusive_ptr<ICaptureDevice>> own = child->GetDevices(selector);
        devices.insert(devices.end(), own.begin(), own.end());
    }
    return devices;
}

std::string DeviceMonitor::GetImplName() { return Proc::ImplNames::QUOLIN; }

void DeviceMonitor::OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>& device)
{
    IncomingCalls::Scope call(calls, this);
    // When the scope tests false the report is dropped and no observer hears it.
    if (call) Notify(&IDeviceMonitorObserver::OnDeviceAdded, device);
}

void DeviceMonitor::OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>& device)
{
    IncomingCalls::Scope call(calls, this);
    if (call) Notify(&IDeviceMonitorObserver::OnDeviceRemoved, device);
}

boost::intrusive_ptr<IDeviceMonitor> CreateDeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory)
{
    return new DeviceMonitor(factory);
}

}  // namespace Quolin::Grabix
