/*
 * Follows a PulseAudio server's sources and default names, and offers two one-shot queries that
 * run a short-lived watch and copy out what it has learnt. On each connection the watch subscribes
 * to events, then asks for the defaults and the source list; the answers and later events come
 * back through callbacks, which update the fields under mutex. WaitListed is released the first
 * time both answers are in or the connection fails. onChange is called only after mutex is
 * released, because it may call Sources, which locks it again.
 */
#include "backend/PulseSources.h"

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

namespace Quolin::Backend {

namespace {

constexpr std::chrono::microseconds RECONNECT_INTERVAL = std::chrono::seconds(1);

PulseSource Described(const pa_source_info& info)
{
    PulseSource source;
    source.index = info.index;
    source.name = info.name ? info.name : "";
    source.description = info.description ? info.description : "";
    source.monitorOf = info.monitor_of_sink_name ? info.monitor_of_sink_name : "";
    return source;
}

}  // namespace

std::vector<PulseSource> ListPulseSources(std::chrono::milliseconds timeout)
{
    PulseSourceWatch watch([] {});
    watch.WaitListed(timeout);
    return watch.Sources();
}

PulseServer AskPulseServer(std::chrono::milliseconds timeout)
{
    PulseSourceWatch watch([] {});
    PulseServer server;
    watch.WaitListed(timeout);
    server.answered = watch.Answered();
    server.sources = watch.Sources();
    server.defaults = watch.Defaults();
    return server;
}

// The pointer leads into this object's own sources, so it holds only while that vector is neither
// changed nor destroyed; a copy of the PulseServer has other elements.
const PulseSource* PulseServer::DefaultSource() const
{
    if (defaults.source.empty()) return nullptr;
    for (const PulseSource& source : sources) {
        if (source.name == defaults.source) return &source;
    }
    return nullptr;
}

const PulseSource* PulseServer::DesktopSource() const
{
    // Without this check an unnamed default sink would match the first source that is no monitor,
    // a microphone for instance, since its monitorOf is empty too.
    if (defaults.sink.empty()) return nullptr;
    for (const PulseSource& source : sources) {
        if (source.monitorOf == defaults.sink) return &source;
    }
    return nullptr;
}

PulseDefaults PulseSourceWatch::Defaults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return defaults;
}

bool PulseSourceWatch::Answered() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
}

void PulseSourceWatch::AskDefaults(pa_context* context)
{
    auto onServer = [](pa_context*, const pa_server_info* info, void* self) {
        PulseDefaults named;
        // info is null when the query fails. The names then stay empty, and OnDefaults still marks
        // its part, so that WaitListed does not hang on it.
        if (info && info->default_source_name) named.source = info->default_source_name;
        if (info && info->default_sink_name) named.sink = info->default_sink_name;
        static_cast<PulseSourceWatch*>(self)->OnDefaults(named);
    };
    Linux::PulseConnection::Forget(pa_context_get_server_info(context, onServer, this));
}

void PulseSourceWatch::OnDefaults(const PulseDefaults& named)
{
    bool changed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed = named.source != defaults.source || named.sink != defaults.sink;
        defaults = named;
    }
    MarkPart(defaultsKnown);
    if (changed) Changed();
}

// part is sourcesListed or defaultsKnown. Their answers may come in either order, and the one that
// finds both true completes the listing. MarkListed has to wait until the block ends, as it locks
// the same non-recursive mutex.
void PulseSourceWatch::MarkPart(bool& part)
{
    bool complete;
    {
        std::lock_guard<std::mutex> lock(mutex);
        part = true;
        answered = true;
        complete = sourcesListed && defaultsKnown;
    }
    if (complete) MarkListed();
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
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            // A default chosen anew comes as a change of the server.
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return static_cast<PulseSourceWatch*>(self)->AskDefaults(c);
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
            const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
            static_cast<PulseSourceWatch*>(self)->OnSourceEvent(c, removed, index);
        },
        this);
    // Subscribe before listing, so that no source can come between the list and the
    // subscription unseen.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A new connection has to deliver both parts again. listed is not reset, so after the
        // first listing WaitListed returns true at once.
        sourcesListed = defaultsKnown = false;
    }
    Linux::PulseConnection::Forget(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
        nullptr));
    AskDefaults(context);
    auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* watch = static_cast<PulseSourceWatch*>(self);
        // eol is positive at the end of the list and negative on an error; info holds no source in
        // either case, and both finish the sources' part.
        if (eol != 0) {
            watch->OnSourceInfo(nullptr, true);
            return;
        }
        const PulseSource source = Described(*info);
        watch->OnSourceInfo(&source, false);
    };
    Linux::PulseConnection::Forget(pa_context_get_source_info_list(context, onInfo, this));
}

void PulseSourceWatch::OnSourceInfo(const PulseSource* source, bool last)
{
    if (last) {
        MarkPart(sourcesListed);
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [entry, inserted] = sources.try_emplace(source->index, *source);
        if (inserted) {
            // Change events also come for things not kept here, such as the volume, so an entry
            // that is already known counts as changed only when one of the stored texts differs.
            changed = true;
        } else if (entry->second.name != source->name || entry->second.description != source->description ||
                   entry->second.monitorOf != source->monitorOf) {
            entry->second = *source;
            changed = true;
        }
    }
    if (changed) Changed();
}

void PulseSourceWatch::OnSourceEvent(pa_context* context, bool removed, uint32_t index)
{
    if (removed) {
        bool erased;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A source can vanish before its details were ever stored; erase then returns 0 and
            // onChange is not called.
            erased = sources.erase(index) > 0;
        }
        if (erased) Changed();
        return;
    }
    // Events carry only the index: ask for the rest. A source that is already gone again
    // answers with an error, which ends the query without a source.
    auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* self) {
        // The end of this query concerns one source only, so unlike the end of the full list it
        // must not mark sourcesListed.
        if (eol != 0 || !info) return;
        const PulseSource source = Described(*info);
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
        // Indexes belong to one run of the server: a restarted one may give an old index to
        // another source, so no entry may outlive the connection.
        sources.clear();
        answered = false;
    }
    if (hadSources) Changed();
    // Failure ends the wait too, so WaitListed can return true with no server there; Answered
    // tells the cases apart.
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
