#pragma once
// DeviceListener: the device listener the host receives at registration. It tells its
// observers, with OnDeviceChanged(""), that something about the machine's devices has changed:
// a device or an audio endpoint came, went or changed state. At most once per 200 ms, always on
// the thread that created it, never saying what changed.
//
//   boost::intrusive_ptr<IDeviceListener> listener = CreateDeviceListener();   // Qt thread
//   listener->Subscribe(&observer);
//   ...
//   listener->Unsubscribe(&observer);
//
// Threads: create it on a thread that runs a Qt event loop; notifications arrive there.
// Subscribe and Unsubscribe from any thread. The last reference may be dropped on any thread:
// dropped elsewhere, the listener goes when the creating thread's event loop next runs.

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IDeviceListener.h"

namespace Quolin::Grabix {

class DeviceListener : public virtual IDeviceListener {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    // Listens to the platform listener chosen by the platform version.
    DeviceListener();
    // Listens to platformListener (the new object should hold the only reference to it).
    explicit DeviceListener(boost::intrusive_ptr<IDeviceListener> platformListener);
    ~DeviceListener() override;

    // Forwarded to the folding listener, whose observers the notifications reach; this
    // object's own list stays empty.
    void Subscribe(IDeviceListenerObserver* observer) override;
    void Unsubscribe(IDeviceListenerObserver* observer) override;

private:
    boost::intrusive_ptr<IDeviceListener> impl;  // a DeviceListenerImpl; the only reference to it
};

// A new DeviceListener, holding the one reference of the result. Every call builds a new,
// independent listener with its own timer and platform listener.
boost::intrusive_ptr<IDeviceListener> CreateDeviceListener();

}  // namespace Quolin::Grabix
