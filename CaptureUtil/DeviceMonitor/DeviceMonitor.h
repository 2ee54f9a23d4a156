#pragma once
// DeviceMonitor: the plug-in's device monitor, one monitor over the two that a capture back
// end supplies. GetDevices joins the lists of both, and every device that either of them
// reports added or removed reaches this monitor's observers unchanged. It keeps no device
// list of its own and decides nothing: whether a device came or went is the back end's
// business.
//
//   boost::intrusive_ptr<IDeviceMonitor> monitor = CreateDeviceMonitor(backEnd);
//   monitor->Subscribe(&observer);           // OnDeviceAdded / OnDeviceRemoved of either child
//   auto devices = monitor->GetDevices(0);   // the first child's devices, then the second's
//   monitor->Unsubscribe(&observer);
//
// Threads:
// - GetDevices runs on the caller's thread and calls the children there.
// - A relayed notification runs on the thread on which the child notifies and reaches every
//   observer, one after the other, before the child's call returns.
// - Releasing the last reference leaves both children first, then waits until relays under
//   way on other threads are over. Released from inside a relay (an observer dropping the
//   monitor in its notification), the monitor goes when that relay is over.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/Common/IncomingCalls.h"
#include "interfaces/ICaptureFactory.h"
#include "interfaces/IDeviceMonitor.h"

namespace Quolin::Grabix {

class DeviceMonitor final : public virtual IDeviceMonitor, public IDeviceMonitorObserver {
public:
    // Asks factory for its first and then its second device monitor (default
    // implementation) and subscribes to both. Throws std::runtime_error naming the
    // implementation when the factory gives no monitor; exceptions of the factory and the
    // children pass through. A failed construction leaves no subscription behind.
    explicit DeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory);

    // The devices of the first child, then those of the second, each in its child's order;
    // selector reaches both unchanged. A device both report is listed twice.
    std::vector<boost::intrusive_ptr<ICaptureDevice>> GetDevices(int selector) override;
    // ImplNames::QUOLIN, whatever the children are.
    std::string GetImplName() override;

    // Called by the children.
    void OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>& device) override;
    void OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>& device) override;

private:
    ~DeviceMonitor() override;

    void LeaveChildren() noexcept;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED_WITH_CALLS(refCount, calls)

    IncomingCalls calls;
    // Filled once by the constructor, first child then second; never changed afterwards.
    std::vector<boost::intrusive_ptr<IDeviceMonitor>> children;
};

// The device-monitor factory the plug-in registers with the host.
boost::intrusive_ptr<IDeviceMonitor> CreateDeviceMonitor(const boost::intrusive_ptr<ICaptureFactory>& factory);

}  // namespace Quolin::Grabix
