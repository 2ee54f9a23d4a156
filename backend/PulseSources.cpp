/*
 * Keeps a table of the sound server's sources, keyed by index, in step with the server. Each
 * connection subscribes to source events and then asks for the full list; the replies to both go
 * through OnSourceInfo, which reports only real differences. A lost connection empties the table
 * and schedules another attempt, after which the table fills again.
 */
#include "backend/PulseSources.h"

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

namespace Quolin::Backend {

namespace {

constexpr std::chrono::microseconds RECONNECT_INTERVAL = std::chrono::seconds(1);

}  // namespace

std::vector<PulseSource> ListPulseSources(std::chrono::milliseconds timeout)
{
    // A watch that lives for this one call. After a timeout the result is whatever had arrived by
    // then, perhaps nothing.
    PulseSourceWatch watch([] {});
    watch.WaitListed(timeout);
    return watch.Sources();
}

PulseSourceWatch::PulseSourceWatch(std::function<void()> onChange) : onChange(std::move(onChange))
{
    Linux::PulseConnection::Lock lock(connection);
    connection.Connect();
}

PulseSourceWatch::~PulseSourceWatch() = default;

bool PulseSourceWatch::WaitListed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // listed is never reset, so this waits for the first list only, not for the one after a
    // reconnect.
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

void PulseSourceWatch::OnConnected(pa_context* context)
{
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
            // type packs the kind of object and the kind of event into one value, hence the two
            // masks.
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
            const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
            static_cast<PulseSourceWatch*>(self)->OnSourceEvent(c, removed, index);
        },
        this);
    // Subscribe before listing, so that no source can come between the list and the
    // subscription unseen.
    Linux::PulseConnection::Forget(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
    auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* watch = static_cast<PulseSourceWatch*>(self);
        // Positive at the end of the list, negative on an error, with no info either way. Both
        // count as listed, so a failed query does not hold up WaitListed.
        if (eol != 0) {
            watch->OnSourceInfo(nullptr, true);
            return;
        }
        PulseSource source{info->index, info->name ? info->name : "", info->description ? info->description : ""};
        watch->OnSourceInfo(&source, false);
    };
    Linux::PulseConnection::Forget(pa_context_get_source_info_list(context, onInfo, this));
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
        // A source can be reported twice, by the list and by an event's query. The second report
        // finds the entry, and if name and description match, nothing is announced.
        auto [entry, inserted] = sources.try_emplace(source->index, *source);
        if (inserted) {
            changed = true;
        } else if (entry->second.name != source->name || entry->second.description != source->description) {
            entry->second = *source;
            changed = true;
        }
    }
    // The mutex is released first, so that onChange may call Sources without deadlock.
    if (changed) Changed();
}

void PulseSourceWatch::OnSourceEvent(pa_context* context, bool removed, uint32_t index)
{
    if (removed) {
        bool erased;
        {
            std::lock_guard<std::mutex> lock(mutex);
            erased = sources.erase(index) > 0;
        }
        // A removed source that was never in the table changes nothing for the listener.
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
    Linux::PulseConnection::Forget(pa_context_get_source_info_by_index(context, index, onInfo, this));
}

void PulseSourceWatch::OnDisconnected(const std::string& why)
{
    VLOG(1) << "PulseAudio: " << why;
    bool hadSources;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hadSources = !sources.empty();
        sources.clear();
    }
    if (hadSources) Changed();
    // No server counts as an empty list: WaitListed returns instead of running into its timeout.
    MarkListed();
    connection.ReconnectAfter(RECONNECT_INTERVAL);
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
