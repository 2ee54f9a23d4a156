#pragma once
// DeviceListenerImpl folds the signals of a platform listener: any number of them between two
// ticks of a 200 ms timer give one OnDeviceChanged("") to its observers, at the second tick,
// on the thread that created it. A signal that comes in while observers are being told gives
// one more notification at a later tick.
//
//   boost::intrusive_ptr<IDeviceListener> listener(new DeviceListenerImpl());
//   listener->Subscribe(&observer);   // told at most every 200 ms, on this thread
//
// THREADS
// Create it, and drop its last reference, on a thread that runs a Qt event loop: the timer and
// every notification run there; without a running loop nothing is delivered and the pending
// signal waits. Platform signals (OnDeviceChanged) may come from any thread; they only set a
// flag. Subscribe and Unsubscribe from any thread. An observer may drop its last reference to
// the listener from inside its notification.
//
// TEAR-DOWN
// The destructor unsubscribes from the platform listener and releases it. Holding the only
// reference, that destroys it, and destroying a platform listener ends its callbacks: one
// already running has finished when the destructor goes on to the flag's mutex.

#include <mutex>
#include <string>

#include <QObject>
#include <QTimer>
#include <boost/intrusive_ptr.hpp>

#include "interfaces/IDeviceListener.h"

namespace Quolin::Grabix {

// The platform listener for this system: NotificationClient from platform version 6.0 on,
// BroadcastDeviceInterface before.
boost::intrusive_ptr<IDeviceListener> CreatePlatformDeviceListener();

class DeviceListenerImpl : public QObject, public virtual IDeviceListener, private virtual IDeviceListenerObserver {
    Q_OBJECT
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    // Observes the listener CreatePlatformDeviceListener makes.
    DeviceListenerImpl();
    // Observes platformListener, which the new object should hold the only reference to.
    explicit DeviceListenerImpl(boost::intrusive_ptr<IDeviceListener> platformListener);
    ~DeviceListenerImpl() override;

    static constexpr int INTERVAL_MS = 200;

private:
    // From the platform listener, on any thread.
    void OnDeviceChanged(const std::string& deviceId) override;
    // Every INTERVAL_MS on the creating thread.
    void OnTimeout();

    boost::intrusive_ptr<IDeviceListener> platformListener;
    std::mutex mutex;
    bool pending = false;  // guarded by mutex: a platform signal came in since the last notification
    QTimer timer;
};

}  // namespace Quolin::Grabix
