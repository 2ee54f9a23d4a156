#pragma once
// NotificationClient: the platform device listener that hears both window messages (it is a
// BroadcastDeviceInterface) and audio endpoints. Registered with the audio endpoint enumerator,
// it reports every endpoint that appears, disappears or changes state as OnDeviceChanged with
// the endpoint's identifier in UTF-8; every WM_DEVICECHANGE gives OnDeviceChanged(""). If the
// enumerator cannot be created or the callback not registered, it logs the failure (ERROR) and
// goes on hearing window messages alone; so it does without a sound server to reach, which it
// says at WARNING (NO_AUDIO_SERVICE).
//
//   auto listener = NotificationClient::Create();   // on a thread that runs a Qt event loop
//   listener->Subscribe(&observer);
//
// Two counts keep it alive: the IRefCountable count of its owner and the COM count (1 at
// creation) that AddRef and Release change; whichever reaches zero destroys it.
//
// Threads: create and destroy it on a thread that runs a Qt event loop. Window reports arrive
// on that thread; endpoint reports on the enumerator's thread, synchronously, so observers must
// return quickly. AddRef and Release may be called from any thread. Once the destructor has
// unregistered from the enumerator, no endpoint report is running and none will start.

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.h"
#include "platform/foundation/CoInitializer.h"
#include "platform/win/MMDeviceApi.h"

namespace Quolin::Grabix {

class NotificationClient : public virtual IDeviceListener, public IMMNotificationClient, public BroadcastDeviceInterface {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    // What is logged when the audio endpoints' service (PulseAudio) cannot be reached.
    static constexpr const char* NO_AUDIO_SERVICE =
        "Cannot create device enumerator: PulseAudio is not reachable, so audio devices that come and go are not "
        "reported; the kernel's device events still are";

    static boost::intrusive_ptr<IDeviceListener> Create();

    // IID_IUnknown and IID_IMMNotificationClient give the IMMNotificationClient pointer with one
    // more COM reference; any other interface gives null and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Each reports the endpoint; none fails.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) override;
    // Changes of the default endpoint and of endpoint properties are not device changes.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) override;

protected:
    NotificationClient();
    ~NotificationClient() override;

private:
    HRESULT Report(LPCWSTR deviceId);

    Core::CoInitializer coInitializer;  // COM on the constructing thread, for the object's life
    std::atomic<ULONG> comCount{1};
    IMMDeviceEnumerator* enumerator = nullptr;  // one COM reference, or null; set in the constructor only
};

}  // namespace Quolin::Grabix
