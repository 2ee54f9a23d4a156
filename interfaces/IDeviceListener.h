#pragma once
// Device listeners: "something about the machine's devices has changed".
//
//   auto listener = registry.GetDeviceListener();   // registered by Registrator
//   listener->Subscribe(&observer);                 // OnDeviceChanged(""), on the Qt thread
//   ...
//   listener->Unsubscribe(&observer);               // before observer goes
//
// The listener that Registrator registers hears the kernel's device events (cameras, sound
// cards, any device) and the sound server's endpoints (PulseAudio sinks and sources that
// come, go or change) and folds them: at most one OnDeviceChanged("") every 200 ms, whatever
// came in meanwhile. Without a reachable PulseAudio it hears the kernel's events alone (a
// WARNING says so once). It never says what changed: ask a device monitor (IDeviceMonitor)
// for the devices present, or subscribe to one to hear each device that comes or goes.
//
// Threads: OnDeviceChanged comes on the thread that called Registrator, from its Qt event
// loop's 200 ms timer: a thread that runs no Qt event loop hears nothing. Subscribe and
// Unsubscribe from any thread. The last reference may be dropped on any thread; dropped
// elsewhere, the listener goes when its thread's event loop next runs.

#include <string>

#include "interfaces/EventHandlerList.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

// What a device listener tells its observers.
class QUOLIN_INTERFACE IDeviceListenerObserver {
public:
    // Something about the machine's devices has changed. From the listener a host gets at
    // registration, deviceId is always empty: that listener folds every change of 200 ms into
    // one call and never says what changed; a device monitor (IDeviceMonitor) says which
    // device came or went. (The plug-in's own platform listeners, which feed it, pass an
    // audio endpoint's name, or "" for the kernel's device events.)
    virtual void OnDeviceChanged(const std::string& deviceId) = 0;
    virtual ~IDeviceListenerObserver() = default;
};

class QUOLIN_INTERFACE IDeviceListener
    : public virtual Core::IRefCountable,
      public virtual Core::EventHandlerList<IDeviceListenerObserver, Core::SyncExecutePolicy> {
protected:
    ~IDeviceListener() override = default;
};

}  // namespace Quolin::Grabix
