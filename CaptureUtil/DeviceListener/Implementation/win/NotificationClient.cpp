/*
 * Reports audio endpoints that come, go or change state to the observers, next to the window
 * messages the base class hears. The constructor obtains the endpoint enumerator and registers
 * this object with it; from then on the endpoint callbacks for added, removed and changed devices
 * pass through Report, which converts the identifier and notifies. A null enumerator means that
 * nothing is registered, and the destructor relies on that to decide whether there is anything to
 * undo.
 */
#include "CaptureUtil/DeviceListener/Implementation/win/NotificationClient.h"

#include <string>

#include <glog/logging.h>

#include "platform/foundation/StringConvert.h"

namespace Quolin::Grabix {

boost::intrusive_ptr<IDeviceListener> NotificationClient::Create()
{
    VLOG(30) << "Notification client creating...";
    return boost::intrusive_ptr<IDeviceListener>(new NotificationClient());
}

NotificationClient::NotificationClient()
{
    // COM is already initialised here, because the coInitializer member is constructed before this
    // body runs.
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) {
        // A machine without a sound server is no failure of the host's: say what it costs.
        enumerator = nullptr;
        LOG(WARNING) << NO_AUDIO_SERVICE;
        return;
    }
    if (FAILED(hr)) {
        enumerator = nullptr;
        LOG(ERROR) << "Cannot create device enumerator";
        return;
    }
    hr = enumerator->RegisterEndpointNotificationCallback(this);
    if (FAILED(hr)) {
        LOG(ERROR) << "Cannot register endpoint notification callback";
        // Releasing and clearing the pointer keeps the destructor from unregistering a callback
        // that was never registered.
        enumerator->Release();
        enumerator = nullptr;
        return;
    }
    VLOG(30) << "Notification client creating done";
}

NotificationClient::~NotificationClient()
{
    // Window messages stop first: none may reach a half-destroyed client.
    StopMessages();
    if (enumerator) {
        // Returns once no endpoint report runs, so none can reach the observers afterwards.
        enumerator->UnregisterEndpointNotificationCallback(this);
        enumerator->Release();
        enumerator = nullptr;
    }
}

HRESULT NotificationClient::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
        AddRef();
        *ppv = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// fetch_add returns the old count, so 1 becomes 2 and 2 is returned.
ULONG NotificationClient::AddRef() { return comCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG NotificationClient::Release()
{
    // The result is kept in a local because comCount is gone after the delete; acq_rel lets the
    // deleting thread see what other threads wrote before their releases.
    const ULONG remaining = comCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    return remaining;
}

HRESULT NotificationClient::OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD) { return Report(pwstrDeviceId); }

HRESULT NotificationClient::OnDeviceAdded(LPCWSTR pwstrDeviceId) { return Report(pwstrDeviceId); }

HRESULT NotificationClient::OnDeviceRemoved(LPCWSTR pwstrDeviceId) { return Report(pwstrDeviceId); }

HRESULT NotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }

HRESULT NotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

HRESULT NotificationClient::Report(LPCWSTR deviceId)
{
    // A null identifier becomes an empty string, since constructing a wstring from null is
    // undefined.
    const std::string utf8 = Core::Utf8FromWstring(deviceId ? std::wstring(deviceId) : std::wstring());
    Notify(&IDeviceListenerObserver::OnDeviceChanged, utf8);
    return S_OK;
}

}  // namespace Quolin::Grabix
