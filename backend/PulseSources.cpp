#include "backend/PulseSources.h"

#include <stdexcept>

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

namespace Quolin::Backend {

namespace {

constexpr pa_usec_t RECONNECT_INTERVAL = 1000000;

}  // namespace

std::vector<PulseSource> ListPulseSources(std::chrono::milliseconds timeout)
{
    PulseSourceWatch watch([] {});
    watch.WaitListed(timeout);
    return watch.Sources();
}

PulseSourceWatch::PulseSourceWatch(std::function<void()> onChange) : onChange(std::move(onChange))
{
    mainloop = pa_threaded_mainloop_new();
    if (!mainloop) throw std::runtime_error("Cannot create a PulseAudio main loop");
    pa_threaded_mainloop_lock(mainloop);
    Connect();
    pa_threaded_mainloop_unlock(mainloop);
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        pa_threaded_mainloop_lock(mainloop);
        if (context) pa_context_unref(context);
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_free(mainloop);
        throw std::runtime_error("Cannot start a PulseAudio main loop");
    }
}

PulseSourceWatch::~PulseSourceWatch()
{
    pa_threaded_mainloop_lock(mainloop);
    if (reconnectTimer) pa_threaded_mainloop_get_api(mainloop)->time_free(reconnectTimer);
    reconnectTimer = nullptr;
    DropContext();
    pa_threaded_mainloop_unlock(mainloop);
    // Joins the main-loop thread: no callback runs after this.
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

bool PulseSourceWatch::WaitListed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return listedChanged.wait_for(lock, timeout, [this] { return listed; });
}

std::vector<PulseSource> PulseSourceWatch::Sources() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PulseSource> list;
    list.reserve(sources.size());
    for (const auto& entry : sources) list.push_back(entry.second);
    return list;
}

void PulseSourceWatch::Connect()
{
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "capture-backend");
    if (!context) {
        Disconnected();
        return;
    }
    pa_context_set_state_callback(
        context, [](pa_context*, void* self) { static_cast<PulseSourceWatch*>(self)->OnContextState(); }, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) Disconnected();
}

void PulseSourceWatch::OnContextState()
{
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(
            context,
            [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
                const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
                static_cast<PulseSourceWatch*>(self)->OnSourceEvent(removed, index);
            },
            this);
        // Subscribe before listing, so that no source can come between the list and the
        // subscription unseen.
        if (pa_operation* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* self) {
            auto* watch = static_cast<PulseSourceWatch*>(self);
            if (eol != 0) {
                watch->OnSourceInfo(nullptr, true);
                return;
            }
            PulseSource source{info->index, info->name ? info->name : "", info->description ? info->description : ""};
            watch->OnSourceInfo(&source, false);
        };
        if (pa_operation* operation = pa_context_get_source_info_list(context, onInfo, this)) {
            pa_operation_unref(operation);
        }
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        VLOG(1) << "PulseAudio: " << pa_strerror(pa_context_errno(context));
        Disconnected();
        break;
    default:
        break;
    }
}

void PulseSourceWatch::OnSourceInfo(const PulseSource* source, bool last)
{
    if (last) {
        MarkListed();
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [entry, inserted] = sources.try_emplace(source->index, *source);
        if (inserted) {
            changed = true;
        } else if (entry->second.name != source->name || entry->second.description != source->description) {
            entry->second = *source;
            changed = true;
        }
    }
    if (changed) Changed();
}

void PulseSourceWatch::OnSourceEvent(bool removed, uint32_t index)
{
    if (removed) {
        bool erased;
        {
            std::lock_guard<std::mutex> lock(mutex);
            erased = sources.erase(index) > 0;
        }
        if (erased) Changed();
        return;
    }
    // Events carry only the index: ask for the rest. A source that is already gone again
    // answers with an error, which ends the query without a source.
    auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* self) {
        if (eol != 0 || !info) return;
        PulseSource source{info->index, info->name ? info->name : "", info->description ? info->description : ""};
        static_cast<PulseSourceWatch*>(self)->OnSourceInfo(&source, false);
    };
    if (pa_operation* operation = pa_context_get_source_info_by_index(context, index, onInfo, this)) {
        pa_operation_unref(operation);
    }
}

void PulseSourceWatch::DropContext()
{
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

void PulseSourceWatch::Disconnected()
{
    DropContext();
    bool hadSources;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hadSources = !sources.empty();
        sources.clear();
    }
    if (hadSources) Changed();
    MarkListed();

    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, RECONNECT_INTERVAL);
    reconnectTimer = api->time_new(
        api, &when,
        [](pa_mainloop_api* loopApi, pa_time_event* event, const timeval*, void* self) {
            auto* watch = static_cast<PulseSourceWatch*>(self);
            loopApi->time_free(event);
            watch->reconnectTimer = nullptr;
            watch->Connect();
        },
        this);
}

void PulseSourceWatch::MarkListed()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listed) return;
        listed = true;
    }
    listedChanged.notify_all();
}

void PulseSourceWatch::Changed()
{
    if (onChange) onChange();
}

}  // namespace Quolin::Backend
