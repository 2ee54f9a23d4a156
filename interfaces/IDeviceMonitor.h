#pragma once
// Device monitors: the devices of a kind that are present, and news of devices that come
// and go.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "platform/capture/ICaptureDevice.h"
#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE IDeviceMonitorObserver {
public:
    virtual ~IDeviceMonitorObserver() = default;
    virtual void OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>& device) = 0;
    virtual void OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>& device) = 0;
};

class QUOLIN_INTERFACE IDeviceMonitor : public virtual Core::IRefCountable,
                                        public Core::EventHandlerList<IDeviceMonitorObserver, Core::SyncExecutePolicy> {
public:
    // The devices present; selector's meaning is the monitor's own.
    virtual std::vector<boost::intrusive_ptr<ICaptureDevice>> GetDevices(int selector) = 0;
    virtual std::string GetImplName() = 0;

protected:
    ~IDeviceMonitor() override = default;
};

}  // namespace Quolin::Grabix
