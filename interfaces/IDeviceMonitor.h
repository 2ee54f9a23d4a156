#pragma once
// Device monitors: the devices of a kind that are present, and news of devices that come
// and go.
//
//   auto monitor = registry.CreateDeviceMonitor(backEnd);   // the plug-in's, over the back end's two
//   for (const auto& device : monitor->GetDevices(0)) ...   // video devices, then audio devices
//   monitor->Subscribe(&observer);                          // OnDeviceAdded, OnDeviceRemoved
//   ...
//   monitor->Unsubscribe(&observer);                        // before observer goes
//
// The plug-in's monitor (ICaptureRegistry::CreateDeviceMonitor) joins the two monitors of a
// back end (ICaptureFactory: video devices first, then audio devices) and passes every device
// that either reports added or removed on to its observers, with the back end's own device
// object. It decides nothing itself: the back end's monitors say when a device came or went.
// For "something changed, look again" without the devices, the device listener
// (IDeviceListener) is lighter.
//
// Threads (the plug-in's monitor):
// - GetDevices runs on the caller's thread and asks the back end's monitors there.
// - OnDeviceAdded and OnDeviceRemoved come on the back end's monitor thread (the reference
//   back end: a thread of each of its two monitors), one report at a time for each, and
//   reach the observers one after the other before the back end's call returns. They do
//   not come on the host's Qt thread: post what a user interface does.
// - Subscribe and Unsubscribe from any thread; once Unsubscribe returns on another thread,
//   no report reaches that observer.
// - The last reference may be released anywhere, also inside a report (the monitor goes
//   when that report is over); releasing it waits for reports under way on other threads.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "platform/capture/ICaptureDevice.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

// What a device monitor tells its observers, on the thread the overview says.
class QUOLIN_INTERFACE IDeviceMonitorObserver {
public:
    virtual ~IDeviceMonitorObserver() = default;
    // device came: it is in GetDevices from now on.
    virtual void OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>& device) = 0;
    // device went: a session capturing it reports its error (ERROR_DEVICE_LOST).
    virtual void OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>& device) = 0;
};

class QUOLIN_INTERFACE IDeviceMonitor : public virtual Core::IRefCountable,
                                        public Core::EventHandlerList<IDeviceMonitorObserver, Core::SyncExecutePolicy> {
public:
    // The devices present now. selector is passed to the back end's monitors, whose own it is;
    // the reference back end does not look at it: pass 0. The plug-in's monitor lists the first
    // monitor's devices, then the second's, each in its order.
    virtual std::vector<boost::intrusive_ptr<ICaptureDevice>> GetDevices(int selector) = 0;
    // The implementation behind the monitor; the plug-in's own answers ImplNames::QUOLIN.
    virtual std::string GetImplName() = 0;

protected:
    ~IDeviceMonitor() override = default;
};

}  // namespace Quolin::Grabix
