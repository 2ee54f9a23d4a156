#include "platform/win/MMDeviceEnumerator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/StringConvert.h"
#include "platform/linux/pulse/PulseEndpointWatch.h"
#include "platform/win/MMDeviceApi.h"

namespace Quolin::Win {
namespace {

using Linux::PulseConnection;
using Linux::PulseEndpointWatch;

// How long creation waits for a server to accept, subscribe and list its endpoints. A local
// server answers within milliseconds; a server that takes longer is treated as absent.
constexpr std::chrono::microseconds CONNECT_TIMEOUT = std::chrono::seconds(2);

DWORD StateOf(PulseEndpointWatch::State state)
{
    return state == PulseEndpointWatch::State::Unplugged ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE;
}

enum class Event { Added, Removed, StateChanged };

// The watch calls its listener on its loop's thread with the loop lock held, so the clients,
// guarded by that lock, are only touched by one thread at a time, and a client callback made
// under the lock is over once another thread holds it.
class MMDeviceEnumerator final : public IMMDeviceEnumerator, private PulseEndpointWatch::Listener {
public:
    static HRESULT Create(REFIID riid, void** ppv)
    {
        if (riid != IID_IMMDeviceEnumerator && riid != IID_IUnknown) return E_NOINTERFACE;
        auto* enumerator = new MMDeviceEnumerator();
        const HRESULT hr = enumerator->Start();
        if (FAILED(hr)) {
            enumerator->Release();
            return hr;
        }
        *ppv = static_cast<IMMDeviceEnumerator*>(enumerator);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMMDeviceEnumerator) {
            AddRef();
            *ppv = static_cast<IMMDeviceEnumerator*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return comCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG remaining = comCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (remaining == 0) {
            // The loop's thread cannot stop itself: released from inside one of its own
            // callbacks, the enumerator is taken down from another thread, which waits for
            // that callback to end.
            if (watch && watch->Connection().InLoopThread()) {
                std::thread([this] { delete this; }).detach();
            } else {
                delete this;
            }
        }
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        if (!client) return E_POINTER;
        PulseConnection::Lock lock(watch->Connection());
        if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(client);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        if (!client) return E_POINTER;
        // Taking the lock waits for a callback under way on the loop's thread; Report checks
        // the list before every call, so none starts after the client is gone.
        PulseConnection::Lock lock(watch->Connection());
        const auto found = std::find(clients.begin(), clients.end(), client);
        if (found == clients.end()) return E_INVALIDARG;
        clients.erase(found);
        return S_OK;
    }

private:
    MMDeviceEnumerator() = default;

    ~MMDeviceEnumerator()
    {
        if (!watch) return;
        {
            // Never the loop's thread: Release hands the last release from there to another.
            PulseConnection::Lock lock(watch->Connection());
            clients.clear();
        }
        watch.reset();
    }

    HRESULT Start()
    {
        try {
            watch = std::make_unique<PulseEndpointWatch>(static_cast<PulseEndpointWatch::Listener&>(*this));
        } catch (const Linux::PulseError&) {
            return E_OUTOFMEMORY;
        }
        return watch->Start(CONNECT_TIMEOUT) ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING;
    }

    void OnEndpointAdded(const std::string& name, PulseEndpointWatch::State state) override
    {
        Report(Event::Added, name, StateOf(state));
    }
    void OnEndpointChanged(const std::string& name, PulseEndpointWatch::State state) override
    {
        Report(Event::StateChanged, name, StateOf(state));
    }
    void OnEndpointRemoved(const std::string& name) override { Report(Event::Removed, name, DEVICE_STATE_NOTPRESENT); }

    void Report(Event event, const std::string& name, DWORD state)
    {
        if (clients.empty()) return;
        const std::wstring id = Core::WstringFromUtf8(name);
        // A client may unregister itself or another inside its callback: each call checks the
        // live list, so an unregistered client is not called again.
        const std::vector<IMMNotificationClient*> snapshot = clients;
        for (IMMNotificationClient* client : snapshot) {
            if (std::find(clients.begin(), clients.end(), client) == clients.end()) continue;
            switch (event) {
            case Event::Added: client->OnDeviceAdded(id.c_str()); break;
            case Event::Removed: client->OnDeviceRemoved(id.c_str()); break;
            case Event::StateChanged: client->OnDeviceStateChanged(id.c_str(), state); break;
            }
        }
    }

    std::atomic<ULONG> comCount{1};
    std::vector<IMMNotificationClient*> clients;  // guarded by the watch's loop lock; not owned
    std::unique_ptr<PulseEndpointWatch> watch;    // null only when it could not be made
};

}  // namespace

HRESULT CreateMMDeviceEnumerator(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return MMDeviceEnumerator::Create(riid, ppv);
}

}  // namespace Quolin::Win
