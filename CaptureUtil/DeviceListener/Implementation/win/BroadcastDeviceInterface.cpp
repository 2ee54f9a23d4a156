/*
 * Ties a hidden window to the object's life and passes its device-change messages on to the
 * observers, synchronously, from within the message handler.
 */
#include "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.h"

#include <string>

#include <glog/logging.h>

#include "platform/win/WinUser.h"

namespace Quolin::Grabix {

boost::intrusive_ptr<IDeviceListener> BroadcastDeviceInterface::Create()
{
    return boost::intrusive_ptr<IDeviceListener>(new BroadcastDeviceInterface());
}

BroadcastDeviceInterface::BroadcastDeviceInterface() : FakeWindow(Callback()) {}

// Closed here rather than left to the base, because OnMessage is no longer overridden once this
// destructor has finished.
BroadcastDeviceInterface::~BroadcastDeviceInterface() { CloseWindow(); }

void BroadcastDeviceInterface::OnMessage(unsigned int message, unsigned long long, long long)
{
    if (message != WM_DEVICECHANGE) return;
    VLOG(30) << "Receipt message: WM_DEVICECHANGE";
    Notify(&IDeviceListenerObserver::OnDeviceChanged, std::string());
}

}  // namespace Quolin::Grabix
