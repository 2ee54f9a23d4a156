/*
 * Keeps two maps from server index to endpoint name, one for sinks and one for sources, and turns
 * what the server says into calls on the listener. A connection leads to a subscription and two
 * listings, whose entries fill the maps. Later events either query the endpoint by index and pass
 * the answer to Learn, or take it out through Forget. The flags started and startFailed carry the
 * outcome from the loop's thread to the waiting Start; started also decides whether a listing is
 * reported and whether a lost connection is retried.
 */
#include "platform/linux/pulse/PulseEndpointWatch.h"

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

namespace Quolin::Linux {
namespace {

// How often a lost server is looked for again.
constexpr std::chrono::microseconds RECONNECT_INTERVAL = std::chrono::milliseconds(500);

template <class Info>
PulseEndpointWatch::State StateOf(const Info* info)
{
    // An endpoint without an active port counts as Active, and so does a port whose availability
    // is unknown: only a definite "no" gives Unplugged.
    if (info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO) {
        return PulseEndpointWatch::State::Unplugged;
    }
    return PulseEndpointWatch::State::Active;
}

}  // namespace

PulseEndpointWatch::PulseEndpointWatch(Listener& listener)
    : listener(listener), connection(*this, "CaptureUtil", "audio-endpoints")
{
}

PulseEndpointWatch::~PulseEndpointWatch() = default;

bool PulseEndpointWatch::Start(std::chrono::microseconds timeout)
{
    PulseConnection::Lock lock(connection);
    connection.Connect();
    // The wait releases the lock, which lets the loop's thread run the callbacks that set either
    // flag. A failure reported inside Connect has set startFailed already.
    connection.WaitFor(timeout, [this] { return started || startFailed; });
    // After a timeout this also cancels the answers still pending, so none can set started once
    // false has been returned.
    if (!started) connection.Disconnect();
    return started;
}

void PulseEndpointWatch::OnConnected(pa_context* context)
{
    connected = true;
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
            // type packs the kind of object and what happened to it into one value; the masks part
            // them.
            static_cast<PulseEndpointWatch*>(self)->OnEvent(c, type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK,
                                                            type & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
        },
        this);
    // Subscribe first, then list: an endpoint that appears in between is seen twice, never
    // missed.
    syncSteps = 3;
    // The count goes 3, 2, 1, 0 as this answer and the ends of the two listings arrive, and
    // SyncStepDone acts at 0.
    PulseConnection::Forget(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        [](pa_context*, int, void* self) { static_cast<PulseEndpointWatch*>(self)->SyncStepDone(); }, this));
    // The loss of the server emptied both maps and reported their endpoints removed, so a later
    // listing reports what it finds as added.
    if (started) {
        VLOG(30) << "Audio server connection restored";
        PulseConnection::Forget(pa_context_get_sink_info_list(context, &OnListed<Facility::Sink, pa_sink_info, true>, this));
        PulseConnection::Forget(
            pa_context_get_source_info_list(context, &OnListed<Facility::Source, pa_source_info, true>, this));
    } else {
        PulseConnection::Forget(pa_context_get_sink_info_list(context, &OnListed<Facility::Sink, pa_sink_info, false>, this));
        PulseConnection::Forget(
            pa_context_get_source_info_list(context, &OnListed<Facility::Source, pa_source_info, false>, this));
    }
}

void PulseEndpointWatch::OnDisconnected(const std::string&)
{
    // Until the first listing is complete a failure is final: Start is woken, and no reconnection
    // is planned.
    if (!started) {
        startFailed = true;
        connection.Signal();
        return;
    }
    // A failed attempt to reconnect arrives here with connected still false: there is nothing left
    // to forget, and only the next attempt is planned.
    if (connected) {
        connected = false;
        VLOG(30) << "Audio server connection lost";
        // Its endpoints went with the server.
        ForgetAll(sinks);
        ForgetAll(sources);
    }
    connection.ReconnectAfter(RECONNECT_INTERVAL);
}

void PulseEndpointWatch::SyncStepDone()
{
    if (--syncSteps == 0 && !started) {
        started = true;
        connection.Signal();
    }
}

// One endpoint of a listing, or its end. After a reconnection every endpoint found counts as
// added.
template <PulseEndpointWatch::Facility F, class Info, bool reportAdded>
void PulseEndpointWatch::OnListed(pa_context*, const Info* info, int eol, void* userdata)
{
    auto* self = static_cast<PulseEndpointWatch*>(userdata);
    // eol is negative when the query failed; that counts as a finished step too.
    if (eol) {
        self->SyncStepDone();
        return;
    }
    self->Learn(F, info->index, info->name, reportAdded ? Reason::Added : Reason::Learn, StateOf(info));
}

// The answer to a name query made for an event. An error means the endpoint has gone already;
// its removal event reports it.
template <PulseEndpointWatch::Facility F, class Info, PulseEndpointWatch::Reason R>
void PulseEndpointWatch::OnQueried(pa_context*, const Info* info, int eol, void* userdata)
{
    if (eol || !info) return;
    static_cast<PulseEndpointWatch*>(userdata)->Learn(F, info->index, info->name, R, StateOf(info));
}

void PulseEndpointWatch::OnEvent(pa_context* context, unsigned facility, unsigned kind, uint32_t index)
{
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        // A removed endpoint can no longer be queried, so its name has to come from the map.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            Forget(sinks, index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            PulseConnection::Forget(pa_context_get_sink_info_by_index(
                context, index, &OnQueried<Facility::Sink, pa_sink_info, Reason::Added>, this));
        } else {
            PulseConnection::Forget(pa_context_get_sink_info_by_index(
                context, index, &OnQueried<Facility::Sink, pa_sink_info, Reason::Changed>, this));
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            Forget(sources, index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            PulseConnection::Forget(pa_context_get_source_info_by_index(
                context, index, &OnQueried<Facility::Source, pa_source_info, Reason::Added>, this));
        } else {
            PulseConnection::Forget(pa_context_get_source_info_by_index(
                context, index, &OnQueried<Facility::Source, pa_source_info, Reason::Changed>, this));
        }
    }
}

void PulseEndpointWatch::Learn(Facility facility, uint32_t index, const char* name, Reason reason, State state)
{
    const std::string text = name ? name : "";
    (facility == Facility::Sink ? sinks : sources)[index] = text;
    // Reason::Learn matches neither line: the name is stored and the listener hears nothing.
    if (reason == Reason::Added) listener.OnEndpointAdded(text, state);
    if (reason == Reason::Changed) listener.OnEndpointChanged(text, state);
}

// An endpoint removed before its name was learnt is still reported, with an empty name.
void PulseEndpointWatch::Forget(std::map<uint32_t, std::string>& known, uint32_t index)
{
    std::string name;
    const auto found = known.find(index);
    if (found != known.end()) {
        name = std::move(found->second);
        known.erase(found);
    }
    listener.OnEndpointRemoved(name);
}

void PulseEndpointWatch::ForgetAll(std::map<uint32_t, std::string>& known)
{
    std::map<uint32_t, std::string> gone;
    // Swapping first leaves the map empty before the listener is called for any of its endpoints.
    gone.swap(known);
    for (const auto& [index, name] : gone) listener.OnEndpointRemoved(name);
}

}  // namespace Quolin::Linux
