#pragma once
// BroadcastDeviceInterface: a platform device listener that turns every WM_DEVICECHANGE
// reaching its hidden window into one OnDeviceChanged("") to its observers. Other messages
// are ignored; wParam and lParam are never read, so every device event counts the same.
//
//   auto listener = BroadcastDeviceInterface::Create();   // on a thread that runs a Qt event loop
//   listener->Subscribe(&observer);
//
// Threads: create and destroy it on a thread that runs a Qt event loop; messages, and the
// notifications they give, arrive there. Subscribe and Unsubscribe from any thread.

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IDeviceListener.h"
#include "platform/win/FakeWindow.h"

namespace Quolin::Grabix {

class BroadcastDeviceInterface : public virtual IDeviceListener, private Util::FakeWindow {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    static boost::intrusive_ptr<IDeviceListener> Create();

protected:
    // Creates the hidden window on the calling thread.
    BroadcastDeviceInterface();
    ~BroadcastDeviceInterface() override;

    // For a derived class's destructor: from now on no window message reaches the object.
    void StopMessages() { CloseWindow(); }

    void OnMessage(unsigned int message, unsigned long long wParam, long long lParam) override;
};

}  // namespace Quolin::Grabix
