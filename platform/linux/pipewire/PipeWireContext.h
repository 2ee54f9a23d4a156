#pragma once
// PipeWireContext and PipeWireCore: the process's one client of PipeWire, below every class that
// talks to it (PipeWireRegistry, PipeWireStream). Other code uses those; this header is for them.
//
// One pw_context and one pw_thread_loop serve the whole process: made on first use, gone with
// the last user. A PipeWireCore is one connection to a daemon on that loop: the default daemon's
// is shared by every user; a remote handed over as a socket (the desktop portal's) gets one of
// its own.
//
//   std::shared_ptr<PipeWireCore> core = PipeWireCore::Default();   // throws PipeWireError
//   PipeWireContext::Lock lock(core->Context());
//   pw_core_get_registry(core->Get(), PW_VERSION_REGISTRY, 0);
//
// THREADS
// Every pw_* call and every event of PipeWire happens under the thread loop's lock: events come on
// the loop's own thread, which holds the lock while it dispatches them; any other thread takes
// the Lock around its calls. The lock is recursive, so an event handler may call back in.
// The last reference to a core or the context must be dropped outside the lock and off the loop's
// thread: the context stops and joins that thread when it goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct pw_context;
struct pw_core;
struct pw_thread_loop;

namespace Quolin::Linux {

// A PipeWire operation that failed: no daemon, no such node, a loop that cannot start.
class PipeWireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PipeWireContext {
public:
    // The process's context, started on first use. Any thread but the loop's. Throws PipeWireError
    // when the loop cannot start.
    static std::shared_ptr<PipeWireContext> Shared();

    ~PipeWireContext();
    PipeWireContext(const PipeWireContext&) = delete;
    PipeWireContext& operator=(const PipeWireContext&) = delete;

    // The socket of the daemon that PipeWireCore::Default connects to from now on; "" (the default)
    // leaves the choice to libpipewire (PIPEWIRE_REMOTE, then pipewire-0 in XDG_RUNTIME_DIR). For
    // tests that run a daemon of their own. Any thread.
    static void SetDefaultRemote(const std::string& socketPath);
    static std::string DefaultRemote();

    // Holds the thread loop's lock for one scope.
    class Lock {
    public:
        explicit Lock(const PipeWireContext& context);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop;
    };

    pw_context* Get() const noexcept { return context; }
    pw_thread_loop* Loop() const noexcept { return loop; }
    bool InLoopThread() const noexcept;

    // With the lock held, off the loop's thread: releases the lock until Signal is called or
    // timeout has passed, then takes it again. false on time-out. Callers re-check their condition.
    bool Wait(std::chrono::steady_clock::time_point deadline) const;
    // On the loop's thread: wakes every Wait.
    void Signal() const;

private:
    PipeWireContext();

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
};

// One connection to a PipeWire daemon. The threading rules of PipeWireContext apply.
class PipeWireCore {
public:
    // The shared connection to the default daemon (see SetDefaultRemote); a new one when none
    // exists or the last one broke. Any thread but the loop's, without the lock. Throws
    // PipeWireError, naming the socket, when no daemon answers.
    static std::shared_ptr<PipeWireCore> Default();
    // A connection of its own on a socket that is already connected to a daemon (the portal's
    // OpenPipeWireRemote). Takes ownership of fd: it is closed with the connection, or when the
    // loop cannot start (a failed connection may leave it open, never closes it twice). Any thread
    // but the loop's, without the lock. Throws PipeWireError.
    static std::shared_ptr<PipeWireCore> OnSocket(int fd);

    ~PipeWireCore();
    PipeWireCore(const PipeWireCore&) = delete;
    PipeWireCore& operator=(const PipeWireCore&) = delete;

    const PipeWireContext& Context() const noexcept { return *context; }
    pw_core* Get() const noexcept { return core; }
    // Lock held: whether the connection failed (the daemon went away), and why.
    bool Broken() const noexcept { return !problem.empty(); }
    const std::string& Problem() const noexcept { return problem; }

    // Lock held, off the loop's thread: waits until the daemon has handled everything sent on
    // this connection so far, and its answers have been dispatched. false on a broken connection
    // or after timeout.
    bool Sync(std::chrono::milliseconds timeout);

private:
    struct Listener;
    PipeWireCore(std::shared_ptr<PipeWireContext> context, pw_core* core);

    std::shared_ptr<PipeWireContext> context;
    pw_core* core = nullptr;
    std::unique_ptr<Listener> listener;
    int lastDone = 0;     // guarded by the loop lock: the sequence number of the latest sync answered
    std::string problem;  // guarded by the loop lock
};

}  // namespace Quolin::Linux
