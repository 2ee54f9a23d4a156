/*
 * Picks a platform listener by system version and folds its signals through one flag.
 * OnDeviceChanged sets the flag on whatever thread the signal comes from; OnTimeout, driven by the
 * timer, takes it and notifies the observers. The mutex guards that flag alone.
 */
#include "CaptureUtil/DeviceListener/DeviceListenerImpl.h"

#include "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.h"
#include "CaptureUtil/DeviceListener/Implementation/win/NotificationClient.h"
#include "platform/win/Version.h"

namespace Quolin::Grabix {

boost::intrusive_ptr<IDeviceListener> CreatePlatformDeviceListener()
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    // The minor version stays 0 from the initialiser, so the test is for at least 6.0: 6.1 passes,
    // 5.1 does not.
    info.dwMajorVersion = 6;
    DWORDLONG conditions = 0;
    conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    if (VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, conditions)) return NotificationClient::Create();
    return BroadcastDeviceInterface::Create();
}

DeviceListenerImpl::DeviceListenerImpl() : DeviceListenerImpl(CreatePlatformDeviceListener()) {}

DeviceListenerImpl::DeviceListenerImpl(boost::intrusive_ptr<IDeviceListener> platformListener)
    : QObject(nullptr), platformListener(std::move(platformListener)), timer(nullptr)
{
    // A signal may arrive before the timer runs; it only sets the flag, which the first tick then
    // picks up.
    this->platformListener->Subscribe(static_cast<IDeviceListenerObserver*>(this));
    QObject::connect(&timer, &QTimer::timeout, this, &DeviceListenerImpl::OnTimeout);
    timer.start(INTERVAL_MS);
}

DeviceListenerImpl::~DeviceListenerImpl()
{
    platformListener->Unsubscribe(static_cast<IDeviceListenerObserver*>(this));
    platformListener.reset();
}

void DeviceListenerImpl::OnDeviceChanged(const std::string&)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending = true;
}

void DeviceListenerImpl::OnTimeout()
{
    {
        // The lock ends before Notify, so a slow observer does not hold up a thread that brings a
        // platform signal.
        std::lock_guard<std::mutex> lock(mutex);
        if (!pending) return;
        pending = false;
    }
    // An observer may drop the last reference to the listener while it is being told; the
    // object, its observer list and the timer then go once the delivery is over.
    const boost::intrusive_ptr<DeviceListenerImpl> self(this);
    Notify(&IDeviceListenerObserver::OnDeviceChanged, std::string());
}

}  // namespace Quolin::Grabix
