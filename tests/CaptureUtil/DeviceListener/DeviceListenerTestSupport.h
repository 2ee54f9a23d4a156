/*
 * Gives the device-listener tests an observer that stores device ids under a lock, a listener
 * raised by hand, and probes for object destruction and endpoint traffic. Signals end in
 * Recorder::OnDeviceChanged, and tests read them back as copies or wait on its condition variable.
 * EnumeratorTap stands between the real enumerator and the client: it registers itself, then
 * forwards, so a client has to register through the tap before a callback can be passed on. The
 * flags and journals handed in as raw pointers stay owned by the test and must outlive the objects
 * that write to them.
 */
#pragma once
// Observers and a hand-driven platform listener for the device-listener tests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QThread>

#include "CaptureUtil/DeviceListener/Implementation/win/NotificationClient.h"
#include "interfaces/IDeviceListener.h"
#include "platform/foundation/StringConvert.h"
#include "platform/win/MMDeviceEnumerator.h"
#include "tests/platform/win/DeviceTestSupport.h"

namespace Quolin::Grabix::Test {

// Records every OnDeviceChanged, from any thread; an action, if set, runs inside each call.
class Recorder : public IDeviceListenerObserver {
public:
    void OnDeviceChanged(const std::string& deviceId) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ids.push_back(deviceId);
            changed.notify_all();
        }
        // The lock is already released here, so the action may call Count or Ids, or block for
        // long, without deadlocking on the non-recursive mutex.
        if (action) action(deviceId);
    }

    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
    size_t Count(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
    }
    std::vector<std::string> Ids() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    // For reports from other threads: waits until done(ids) holds, at most timeout.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // done receives the list itself, not a copy, so it should read its argument and not call
        // Count or Ids, which lock the same mutex.
        return Quolin::Test::WaitFor(mutex, changed, timeout, [&] { return done(ids); });
    }
    bool WaitForId(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitUntil([&](const std::vector<std::string>& seen) { return std::find(seen.begin(), seen.end(), id) != seen.end(); },
                         timeout);
    }

    std::function<void(const std::string&)> action;  // set before subscribing

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ids;  // guarded by mutex
};

// A platform listener that signals when the test says so, on the test's thread.
class ManualListener : public virtual IDeviceListener {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    explicit ManualListener(std::atomic<QThread*>* destroyedOn = nullptr) : destroyedOn(destroyedOn) {}
    ~ManualListener() override
    {
        // The last reference may be dropped on any thread, so the destructor stores the one it
        // runs on; the target is atomic because the test may read it from another thread.
        if (destroyedOn) *destroyedOn = QThread::currentThread();
    }

    void Raise(const std::string& deviceId = std::string()) { Notify(&IDeviceListenerObserver::OnDeviceChanged, deviceId); }

private:
    std::atomic<QThread*>* destroyedOn;
};

// A NotificationClient that says when it is destroyed.
class TappedClient : public NotificationClient {
public:
    explicit TappedClient(bool* destroyed) : destroyed(destroyed) {}
    // The flag is set before the base destructor runs, so true means that destruction has begun.
    // The pointer is used unchecked and must not be null.
    ~TappedClient() override { *destroyed = true; }

private:
    bool* destroyed;
};

// Put in place of the audio enumerator's class (with Quolin::Test::ClassScope), it makes the
// real enumerator and records, as "added:<id>" or "removed:<id>", every endpoint callback that
// passes from it to its client.
class EnumeratorTap final : public IMMDeviceEnumerator, private IMMNotificationClient {
public:
    static HRESULT Create(Recorder* journal, REFIID riid, void** ppv)
    {
        IMMDeviceEnumerator* real = nullptr;
        const HRESULT hr = Win::CreateMMDeviceEnumerator(IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&real));
        if (FAILED(hr)) return hr;
        // The tap starts with one reference and takes over the one on real. A successful
        // QueryInterface makes it two and the Release below leaves the caller's one; for an
        // unsupported riid the Release reaches zero and frees both tap and real.
        auto* tap = new EnumeratorTap(real, journal);
        const HRESULT answer = tap->QueryInterface(riid, ppv);
        tap->Release();
        return answer;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // IMMNotificationClient is refused although the class implements it: that base is private
        // and meant for the real enumerator alone.
        if (riid != IID_IUnknown && riid != IID_IMMDeviceEnumerator) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IMMDeviceEnumerator*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because no member may be read after delete this.
        const ULONG remaining = --count;
        if (remaining == 0) {
            real->Release();
            delete this;
        }
        return remaining;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        // Callbacks may start on another thread as soon as the real enumerator has the tap, and
        // they use target unchecked, so this assignment must come first.
        target = client;
        return real->RegisterEndpointNotificationCallback(this);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        // The real enumerator knows only the tap, so the tap is what has to be withdrawn, whatever
        // client the caller names. target stays set for a callback still running.
        return real->UnregisterEndpointNotificationCallback(this);
    }

private:
    EnumeratorTap(IMMDeviceEnumerator* real, Recorder* journal) : real(real), journal(journal) {}
    ~EnumeratorTap() = default;

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        return target->OnDeviceStateChanged(id, state);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override
    {
        // The journal entry is made before forwarding, so it is already there when the client's
        // own observers hear of the endpoint.
        journal->OnDeviceChanged("added:" + Core::Utf8FromWstring(id));
        return target->OnDeviceAdded(id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override
    {
        journal->OnDeviceChanged("removed:" + Core::Utf8FromWstring(id));
        return target->OnDeviceRemoved(id);
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        return target->OnDefaultDeviceChanged(flow, role, id);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override
    {
        return target->OnPropertyValueChanged(id, key);
    }

    std::atomic<ULONG> count{1};
    IMMDeviceEnumerator* real;
    Recorder* journal;
    IMMNotificationClient* target = nullptr;  // set before the real enumerator knows the tap
};

}  // namespace Quolin::Grabix::Test
