#include "CaptureUtil/DeviceListener/DeviceListener.h"

#include <QMetaObject>
#include <QThread>

#include "CaptureUtil/DeviceListener/DeviceListenerImpl.h"

namespace Quolin::Grabix {

DeviceListener::DeviceListener() : impl(new DeviceListenerImpl()) {}

DeviceListener::DeviceListener(boost::intrusive_ptr<IDeviceListener> platformListener)
    : impl(new DeviceListenerImpl(std::move(platformListener)))
{
}

DeviceListener::~DeviceListener()
{
    // Qt timers and the hidden window must die on their own thread: dropped elsewhere, the
    // implementation's last reference travels there and is dropped when its loop runs.
    auto* object = dynamic_cast<QObject*>(impl.get());
    if (object && object->thread() != QThread::currentThread()) {
        QMetaObject::invokeMethod(object, [last = std::move(impl)]() mutable { last.reset(); }, Qt::QueuedConnection);
    }
}

void DeviceListener::Subscribe(IDeviceListenerObserver* observer) { impl->Subscribe(observer); }

void DeviceListener::Unsubscribe(IDeviceListenerObserver* observer) { impl->Unsubscribe(observer); }

boost::intrusive_ptr<IDeviceListener> CreateDeviceListener()
{
    return boost::intrusive_ptr<IDeviceListener>(new DeviceListener());
}

}  // namespace Quolin::Grabix
