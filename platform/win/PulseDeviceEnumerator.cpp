#include "platform/win/PulseDeviceEnumerator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

#include "platform/foundation/StringConvert.h"
#include "platform/win/MMDeviceApi.h"

namespace Quolin::Win {
namespace {

// How long creation waits for a server to accept, subscribe and list its endpoints. A local
// server answers within milliseconds; a server that takes longer is treated as absent.
constexpr std::chrono::microseconds CONNECT_TIMEOUT = std::chrono::seconds(2);
// How often a lost server is looked for again.
constexpr std::chrono::microseconds RECONNECT_INTERVAL = std::chrono::milliseconds(500);

enum class Facility { Sink, Source };

// What a name query was made for: learning the name only, or also reporting the endpoint.
enum class Reason { Learn, Added, Changed };

enum class Event { Added, Removed, StateChanged };

template <class Info>
DWORD StateOf(const Info* info)
{
    if (info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO) return DEVICE_STATE_UNPLUGGED;
    return DEVICE_STATE_ACTIVE;
}

timeval Deadline(std::chrono::microseconds after)
{
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(after.count()));
    return tv;
}

// The loop lock, taken on any thread but the loop's own, which holds it whenever it runs a
// callback (libpulse refuses to have its lock taken there).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop)
    {
        if (this->loop) pa_threaded_mainloop_lock(this->loop);
    }
    ~LoopLock()
    {
        if (loop) pa_threaded_mainloop_unlock(loop);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop;
};

// Every call into libpulse runs under the loop lock; callbacks of libpulse run on the loop's
// thread with the lock held, so the fields marked "guarded by the loop lock" are only touched
// by one thread at a time, and a client callback made under the lock is over once another
// thread holds it.
class PulseDeviceEnumerator final : public IMMDeviceEnumerator {
public:
    static HRESULT Create(REFIID riid, void** ppv)
    {
        if (riid != IID_IMMDeviceEnumerator && riid != IID_IUnknown) return E_NOINTERFACE;
        auto* enumerator = new PulseDeviceEnumerator();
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
            if (loop && pa_threaded_mainloop_in_thread(loop)) {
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
        LoopLock lock(loop);
        if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(client);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        if (!client) return E_POINTER;
        // Taking the lock waits for a callback under way on the loop's thread; Report checks
        // the list before every call, so none starts after the client is gone.
        LoopLock lock(loop);
        const auto found = std::find(clients.begin(), clients.end(), client);
        if (found == clients.end()) return E_INVALIDARG;
        clients.erase(found);
        return S_OK;
    }

private:
    PulseDeviceEnumerator() = default;

    ~PulseDeviceEnumerator()
    {
        if (!loop) return;
        {
            // Never the loop's thread: Release hands the last release from there to another.
            LoopLock lock(loop);
            clients.clear();
            DropContext();
            if (retryTimer) api->time_free(retryTimer);
            retryTimer = nullptr;
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Runs the loop, connects and waits until the endpoints are known or the time is up.
    HRESULT Start()
    {
        loop = pa_threaded_mainloop_new();
        if (!loop) return E_OUTOFMEMORY;
        pa_threaded_mainloop_set_name(loop, "audio-endpoints");
        api = pa_threaded_mainloop_get_api(loop);
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
            return E_OUTOFMEMORY;
        }

        pa_threaded_mainloop_lock(loop);
        const timeval deadline = Deadline(CONNECT_TIMEOUT);
        pa_time_event* timer = api->time_new(api, &deadline, &PulseDeviceEnumerator::OnStartTimeout, this);
        bool connecting = Connect();
        while (connecting && !started && !startFailed && !startTimedOut) pa_threaded_mainloop_wait(loop);
        api->time_free(timer);
        if (!started) DropContext();
        const bool ok = started;
        pa_threaded_mainloop_unlock(loop);
        return ok ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING;
    }

    // Loop lock held. Starts a connection attempt; false when it failed at once.
    bool Connect()
    {
        context = pa_context_new(api, "CaptureUtil");
        if (!context) return false;
        pa_context_set_state_callback(context, &PulseDeviceEnumerator::OnStateThunk, this);
        // A library must not start a sound server of its own: without one it reports none.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            DropContext();
            return false;
        }
        return true;
    }

    // Loop lock held. Forgets the connection; libpulse cancels its pending queries, whose
    // callbacks then never run.
    void DropContext()
    {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void ScheduleReconnect()
    {
        const timeval when = Deadline(RECONNECT_INTERVAL);
        if (retryTimer) {
            api->time_restart(retryTimer, &when);
        } else {
            retryTimer = api->time_new(api, &when, &PulseDeviceEnumerator::OnRetry, this);
        }
    }

    static void OnStartTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        auto* self = static_cast<PulseDeviceEnumerator*>(userdata);
        self->startTimedOut = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        // The main loop disarms a time event before calling it; ScheduleReconnect re-arms it.
        auto* self = static_cast<PulseDeviceEnumerator*>(userdata);
        if (!self->Connect()) self->ScheduleReconnect();
    }

    static void OnStateThunk(pa_context* c, void* userdata) { static_cast<PulseDeviceEnumerator*>(userdata)->OnState(c); }

    void OnState(pa_context* c)
    {
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            connected = true;
            pa_context_set_subscribe_callback(c, &PulseDeviceEnumerator::OnSubscription, this);
            // Subscribe first, then list: an endpoint that appears in between is seen twice,
            // never missed.
            syncSteps = 3;
            Unref(pa_context_subscribe(c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                                       &PulseDeviceEnumerator::OnSubscribed, this));
            if (started) {
                VLOG(30) << "Audio server connection restored";
                Unref(pa_context_get_sink_info_list(c, &OnListed<Facility::Sink, pa_sink_info, true>, this));
                Unref(pa_context_get_source_info_list(c, &OnListed<Facility::Source, pa_source_info, true>, this));
            } else {
                Unref(pa_context_get_sink_info_list(c, &OnListed<Facility::Sink, pa_sink_info, false>, this));
                Unref(pa_context_get_source_info_list(c, &OnListed<Facility::Source, pa_source_info, false>, this));
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            DropContext();
            if (!started) {
                startFailed = true;
                pa_threaded_mainloop_signal(loop, 0);
                break;
            }
            if (connected) {
                connected = false;
                VLOG(30) << "Audio server connection lost";
                // Its endpoints went with the server.
                ForgetAll(sinks);
                ForgetAll(sources);
            }
            ScheduleReconnect();
            break;
        default:
            break;
        }
    }

    static void Unref(pa_operation* operation)
    {
        if (operation) pa_operation_unref(operation);
    }

    void SyncStepDone()
    {
        if (--syncSteps == 0 && !started) {
            started = true;
            pa_threaded_mainloop_signal(loop, 0);
        }
    }

    static void OnSubscribed(pa_context*, int, void* userdata) { static_cast<PulseDeviceEnumerator*>(userdata)->SyncStepDone(); }

    // One endpoint of a listing, or its end. After a reconnection every endpoint found counts
    // as added.
    template <Facility F, class Info, bool reportAdded>
    static void OnListed(pa_context*, const Info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseDeviceEnumerator*>(userdata);
        if (eol) {
            self->SyncStepDone();
            return;
        }
        self->Learn(F, info->index, info->name, reportAdded ? Reason::Added : Reason::Learn, StateOf(info));
    }

    // The answer to a name query made for an event. An error means the endpoint has gone
    // already; its removal event reports it.
    template <Facility F, class Info, Reason R>
    static void OnQueried(pa_context*, const Info* info, int eol, void* userdata)
    {
        if (eol || !info) return;
        static_cast<PulseDeviceEnumerator*>(userdata)->Learn(F, info->index, info->name, R, StateOf(info));
    }

    static void OnSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata)
    {
        auto* self = static_cast<PulseDeviceEnumerator*>(userdata);
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->Forget(self->sinks, index);
            } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                Unref(pa_context_get_sink_info_by_index(c, index, &OnQueried<Facility::Sink, pa_sink_info, Reason::Added>, self));
            } else {
                Unref(pa_context_get_sink_info_by_index(c, index, &OnQueried<Facility::Sink, pa_sink_info, Reason::Changed>, self));
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->Forget(self->sources, index);
            } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                Unref(pa_context_get_source_info_by_index(c, index, &OnQueried<Facility::Source, pa_source_info, Reason::Added>, self));
            } else {
                Unref(pa_context_get_source_info_by_index(c, index, &OnQueried<Facility::Source, pa_source_info, Reason::Changed>, self));
            }
        }
    }

    void Learn(Facility facility, uint32_t index, const char* name, Reason reason, DWORD state)
    {
        const std::string text = name ? name : "";
        (facility == Facility::Sink ? sinks : sources)[index] = text;
        if (reason == Reason::Added) Report(Event::Added, text, state);
        if (reason == Reason::Changed) Report(Event::StateChanged, text, state);
    }

    // An endpoint removed before its name was learnt is still reported, with an empty name.
    void Forget(std::map<uint32_t, std::string>& known, uint32_t index)
    {
        std::string name;
        const auto found = known.find(index);
        if (found != known.end()) {
            name = std::move(found->second);
            known.erase(found);
        }
        Report(Event::Removed, name, DEVICE_STATE_NOTPRESENT);
    }

    void ForgetAll(std::map<uint32_t, std::string>& known)
    {
        std::map<uint32_t, std::string> gone;
        gone.swap(known);
        for (const auto& [index, name] : gone) Report(Event::Removed, name, DEVICE_STATE_NOTPRESENT);
    }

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
    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;

    pa_context* context = nullptr;                 // guarded by the loop lock
    pa_time_event* retryTimer = nullptr;           // guarded by the loop lock
    bool connected = false;                        // guarded by the loop lock; context ready
    bool started = false;                          // guarded by the loop lock; first sync done
    bool startFailed = false;                      // guarded by the loop lock
    bool startTimedOut = false;                    // guarded by the loop lock
    int syncSteps = 0;                             // guarded by the loop lock
    std::vector<IMMNotificationClient*> clients;   // guarded by the loop lock; not owned
    std::map<uint32_t, std::string> sinks;         // guarded by the loop lock; index -> name
    std::map<uint32_t, std::string> sources;       // guarded by the loop lock; index -> name
};

}  // namespace

HRESULT CreatePulseDeviceEnumerator(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return PulseDeviceEnumerator::Create(riid, ppv);
}

}  // namespace Quolin::Win
