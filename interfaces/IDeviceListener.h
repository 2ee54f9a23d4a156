#pragma once
// Device listeners: "something about the machine's devices has changed".

#include <string>

#include "interfaces/EventHandlerList.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE IDeviceListenerObserver {
public:
    // deviceId: the UTF-8 identifier of the device concerned where the sender knows one,
    // otherwise empty.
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
