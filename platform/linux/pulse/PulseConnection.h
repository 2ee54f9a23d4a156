#pragma once
// PulseConnection: one client's connection to the PulseAudio server (PipeWire's pulse server
// speaks the same protocol), on a threaded main loop of its own. Every libpulse client of the
// process is built on it: the endpoint watch behind the audio endpoint enumerator, and the back
// end's source watch and capture. It owns the loop, the context and its set-up (never starting a
// server), tearing both down, reconnecting, and waiting for the loop.
//
//   class SourceList : private PulseConnection::Listener {
//   public:
//       SourceList() { PulseConnection::Lock lock(connection); connection.Connect(); }
//   private:
//       void OnConnected(pa_context* context) override { ...subscribe, list... }
//       void OnDisconnected(const std::string& why) override { connection.ReconnectAfter(1s); }
//       PulseConnection connection{*this, "my-client"};   // the last member: it goes first
//   };
//
// Each user has a connection of its own rather than one shared by the process: the capture's
// sound is copied on its loop's thread, which no observer of the endpoint watch can hold up; a
// user that goes joins its own loop, so none of its callbacks (nor the answer to a query it sent)
// can run after it has gone; and each keeps its own way with a server that goes away (the
// watches reconnect, a capture fails).
//
// THREADS
// Every pa_* call on the connection happens under its loop's lock. libpulse runs its callbacks,
// and the listener's, on the loop's own thread with the lock held; any other thread takes the
// Lock around its calls (on the loop's thread the Lock takes nothing: the lock is held there
// already, and libpulse refuses to have it taken again). The destructor joins the loop's thread:
// once it has returned, no callback runs. It must run off the loop's thread, without the lock.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace Quolin::Linux {

// libpulse could not make or start a main loop.
class PulseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PulseConnection {
public:
    // Told of the connection's state, on the loop's thread with the lock held (or, for a
    // connection that fails at once, inside Connect).
    class Listener {
    public:
        // The server has accepted: subscribe, list, open streams on context.
        virtual void OnConnected(pa_context* context) = 0;
        // The connection failed or ended: no server, refused, or the server went away. The
        // context is gone already, with every query still pending on it (their callbacks never
        // run); why is libpulse's reason.
        virtual void OnDisconnected(const std::string& why) = 0;

    protected:
        ~Listener() = default;
    };

    // Makes and starts the loop, named loopName when given (the name of its thread), and makes
    // no connection yet; clientName is the name the server lists this client by. Throws
    // PulseError.
    PulseConnection(Listener& listener, std::string clientName, const char* loopName = nullptr);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the loop's lock for one scope; takes nothing on the loop's own thread.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop;  // null on the loop's thread
    };

    bool InLoopThread() const;

    // Lock held. Connects to the server the environment names (PULSE_SERVER, or the user's
    // runtime directory); OnConnected or OnDisconnected follows. Does nothing while connected
    // or connecting.
    void Connect();
    // Lock held. Connects again once interval has passed (a reconnection planned before is put
    // off to then).
    void ReconnectAfter(std::chrono::microseconds interval);
    // Lock held. Drops the connection and any reconnection planned; the listener hears nothing
    // of it. Queries still pending are cancelled: their callbacks never run.
    void Disconnect();

    // Lock held: the context, from Connect until the connection fails or is dropped; else null.
    pa_context* Context() const { return context; }
    // Lock held: libpulse's text for the connection's latest error, also once it has failed.
    std::string ErrorText() const;

    // Lock held, off the loop's thread: waits until done() holds or timeout has passed,
    // releasing the lock meanwhile; done() is looked at again each time the loop Signals.
    // Returns done().
    bool WaitFor(std::chrono::microseconds timeout, const std::function<bool()>& done);
    // Lock held: wakes every WaitFor.
    void Signal();

    // Lets go of an operation that was sent: its answer comes through its callback. Null (the
    // query could not be sent) is let go too.
    static void Forget(pa_operation* operation);

private:
    void OnState(pa_context* c);
    void DropContext();

    Listener& listener;
    const std::string clientName;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;           // guarded by the loop lock
    pa_time_event* reconnectTimer = nullptr;  // guarded by the loop lock
    std::string lastError;                   // guarded by the loop lock; why the last one failed
};

}  // namespace Quolin::Linux
