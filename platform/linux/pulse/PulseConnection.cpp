/*
 * Runs a PulseAudio context on a threaded main loop and tells a Listener when it connects or is
 * lost. The constructor only starts the loop; Connect makes the context, and OnState passes its
 * changes on. A failed context is dropped before the listener hears of it, so the listener can
 * call Connect or ReconnectAfter from that very call. All this state is shared with the loop's
 * thread, so other threads hold a Lock while they use it.
 */
#include "platform/linux/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>

namespace Quolin::Linux {
namespace {

// Time events take an absolute wall-clock time: at 10.9 s, 250000 microseconds give 11 s and
// 150000 microseconds. The count is cast to an unsigned type, so after must not be negative.
timeval Deadline(std::chrono::microseconds after)
{
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(after.count()));
    return tv;
}

}  // namespace

PulseConnection::PulseConnection(Listener& listener, std::string clientName, const char* loopName)
    : listener(listener), clientName(std::move(clientName))
{
    loop = pa_threaded_mainloop_new();
    if (!loop) throw PulseError("Cannot create a PulseAudio main loop");
    if (loopName) pa_threaded_mainloop_set_name(loop, loopName);
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        throw PulseError("Cannot start a PulseAudio main loop");
    }
}

PulseConnection::~PulseConnection()
{
    {
        // The lock ends with this block, because stopping the loop while holding it would leave
        // the loop's thread unable to finish.
        Lock lock(*this);
        Disconnect();
    }
    // Joins the loop's thread: no callback runs after this.
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// On the loop's own thread the lock is already held during callbacks and must not be taken again,
// so loop stays null and both ends do nothing.
PulseConnection::Lock::Lock(const PulseConnection& connection)
    : loop(pa_threaded_mainloop_in_thread(connection.loop) ? nullptr : connection.loop)
{
    if (loop) pa_threaded_mainloop_lock(loop);
}

PulseConnection::Lock::~Lock()
{
    if (loop) pa_threaded_mainloop_unlock(loop);
}

bool PulseConnection::InLoopThread() const
{
    return pa_threaded_mainloop_in_thread(loop) != 0;
}

void PulseConnection::Connect()
{
    if (context) return;
    pa_context* attempt = pa_context_new(pa_threaded_mainloop_get_api(loop), clientName.c_str());
    if (!attempt) {
        lastError = "Cannot make a PulseAudio context";
        listener.OnDisconnected(lastError);
        return;
    }
    // Stored before connecting, since the state callback may run inside pa_context_connect and
    // DropContext works on this member.
    context = attempt;
    pa_context_set_state_callback(
        context, [](pa_context* c, void* self) { static_cast<PulseConnection*>(self)->OnState(c); }, this);
    // A library must not start a sound server of its own: without one it reports none.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context == attempt) {
        // Refused without a state of failure, which would have dropped it (and the listener may
        // have begun another attempt since).
        lastError = pa_strerror(pa_context_errno(context));
        DropContext();
        listener.OnDisconnected(lastError);
    }
}

void PulseConnection::OnState(pa_context* c)
{
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        listener.OnConnected(c);
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // The text is copied first because the error is kept in the context, which DropContext
        // releases.
        lastError = pa_strerror(pa_context_errno(c));
        DropContext();
        listener.OnDisconnected(lastError);
        break;
    default:
        break;
    }
}

void PulseConnection::ReconnectAfter(std::chrono::microseconds interval)
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    const timeval when = Deadline(interval);
    if (reconnectTimer) {
        // One timer serves all calls, so a repeated call moves the pending attempt instead of
        // adding a second.
        api->time_restart(reconnectTimer, &when);
        return;
    }
    // The loop disarms a time event before it calls it; the next ReconnectAfter arms it again.
    reconnectTimer = api->time_new(
        api, &when, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            static_cast<PulseConnection*>(self)->Connect();
        },
        this);
}

void PulseConnection::Disconnect()
{
    if (reconnectTimer) pa_threaded_mainloop_get_api(loop)->time_free(reconnectTimer);
    // Null makes a later ReconnectAfter create a new timer rather than restart the freed one.
    reconnectTimer = nullptr;
    DropContext();
}

void PulseConnection::DropContext()
{
    if (!context) return;
    // Cleared before disconnecting, which itself changes the state and would otherwise call
    // OnState again and report a loss to the listener.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

std::string PulseConnection::ErrorText() const
{
    // Once the context is gone, the text saved at the last failure is returned.
    return context ? pa_strerror(pa_context_errno(context)) : lastError;
}

bool PulseConnection::WaitFor(std::chrono::microseconds timeout, const std::function<bool()>& done)
{
    // Call this with the lock held and not on the loop's thread: the wait releases the lock so
    // that callbacks can run, and takes it again before done is checked.
    struct Timeout {
        pa_threaded_mainloop* loop;
        bool passed;
    } state{loop, false};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    const timeval deadline = Deadline(timeout);
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* timeoutState = static_cast<Timeout*>(userdata);
            timeoutState->passed = true;
            pa_threaded_mainloop_signal(timeoutState->loop, 0);
        },
        &state);
    while (!done() && !state.passed) pa_threaded_mainloop_wait(loop);
    // The timer points at state on this stack frame, so it must be freed before returning.
    api->time_free(timer);
    // Asked once more, so a condition met just as the time ran out still counts.
    return done();
}

void PulseConnection::Signal()
{
    pa_threaded_mainloop_signal(loop, 0);
}

void PulseConnection::Forget(pa_operation* operation)
{
    // Gives up the reference only; the operation itself is not cancelled.
    if (operation) pa_operation_unref(operation);
}

}  // namespace Quolin::Linux
