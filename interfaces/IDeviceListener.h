#pragma once
// Device listeners: "something about the machine's devices has changed".

#include <string>

#include "interfaces/EventHandlerList.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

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
