/*
 * Runs PipeWire for the process on one thread loop and hands out connections to daemons. Shared
 * makes the context on demand; Default reuses a working connection or opens another, while
 * OnSocket connects on a descriptor it is given. Each core holds the context, so the loop outlives
 * its connections. Sync sends a request and sleeps in Wait; Listener's callbacks, run on the loop
 * thread, record the answer or the error in the core and call Signal to wake it.
 */
#include "platform/linux/pipewire/PipeWireContext.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

namespace Quolin::Linux {

namespace {

// Taken before the loop lock where both are held; a thread that holds the loop lock must not wait
// for this mutex, or the two could deadlock.
std::mutex instancesMutex;
// Weak, so that this variable does not keep the loop running after its last user has gone.
std::weak_ptr<PipeWireContext> sharedContext;  // guarded by instancesMutex
std::weak_ptr<PipeWireCore> defaultCore;       // guarded by instancesMutex
std::string defaultRemote;                     // guarded by instancesMutex

// A socket connected to the daemon at path, or -1 with errno set.
int ConnectSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // already too long.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        // close may change errno, which callers turn into the error text.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::shared_ptr<PipeWireContext> PipeWireContext::Shared()
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    std::lock_guard<std::mutex> lock(instancesMutex);
    std::shared_ptr<PipeWireContext> context = sharedContext.lock();
    if (!context) {
        context.reset(new PipeWireContext);
        sharedContext = context;
    }
    return context;
}

PipeWireContext::PipeWireContext()
{
    loop = pw_thread_loop_new("pipewire", nullptr);
    if (!loop) throw PipeWireError(std::string("Cannot make the PipeWire thread loop: ") + std::strerror(errno));
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    // A constructor that throws does not run its destructor, so each failure undoes by hand what
    // was made before it, the context ahead of the loop it uses.
    if (!context) {
        const int error = errno;
        pw_thread_loop_destroy(loop);
        throw PipeWireError(std::string("Cannot make the PipeWire context: ") + std::strerror(error));
    }
    const int started = pw_thread_loop_start(loop);
    if (started < 0) {
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
        throw PipeWireError(std::string("Cannot start the PipeWire thread loop: ") + spa_strerror(started));
    }
}

PipeWireContext::~PipeWireContext()
{
    // Every core is gone (each holds the context); with the loop stopped nothing runs on it.
    pw_thread_loop_stop(loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

void PipeWireContext::SetDefaultRemote(const std::string& socketPath)
{
    std::lock_guard<std::mutex> lock(instancesMutex);
    defaultRemote = socketPath;
}

std::string PipeWireContext::DefaultRemote()
{
    std::lock_guard<std::mutex> lock(instancesMutex);
    return defaultRemote;
}

PipeWireContext::Lock::Lock(const PipeWireContext& context) : loop(context.Loop())
{
    pw_thread_loop_lock(loop);
}

PipeWireContext::Lock::~Lock()
{
    pw_thread_loop_unlock(loop);
}

bool PipeWireContext::InLoopThread() const noexcept
{
    return pw_thread_loop_in_thread(loop);
}

bool PipeWireContext::Wait(std::chrono::steady_clock::time_point deadline) const
{
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The timed wait takes an absolute time on the loop's own clock, so the steady_clock deadline
    // is converted by way of the time left.
    timespec until{};
    pw_thread_loop_get_time(loop, &until, left.count());
    return pw_thread_loop_timed_wait_full(loop, &until) == 0;
}

void PipeWireContext::Signal() const
{
    // With false, the loop thread goes on without waiting for a woken thread to accept the signal.
    pw_thread_loop_signal(loop, false);
}

struct PipeWireCore::Listener {
    spa_hook hook{};

    static void Done(void* data, uint32_t id, int seq)
    {
        if (id != PW_ID_CORE) return;
        auto* core = static_cast<PipeWireCore*>(data);
        core->lastDone = seq;
        core->context->Signal();
    }

    static void Error(void* data, uint32_t id, int, int res, const char* message)
    {
        // Errors of other objects reach their own proxies; only the connection's own matter here.
        if (id != PW_ID_CORE) return;
        auto* core = static_cast<PipeWireCore*>(data);
        // Broken tests for non-empty text, so a null or empty message is replaced by the text of
        // the result code.
        core->problem = message && *message ? message : spa_strerror(res);
        core->context->Signal();
    }

    static const pw_core_events events;
};

const pw_core_events PipeWireCore::Listener::events = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = Done;
    events.error = Error;
    return events;
}();

PipeWireCore::PipeWireCore(std::shared_ptr<PipeWireContext> context, pw_core* core)
    : context(std::move(context)), core(core), listener(std::make_unique<Listener>())
{
    pw_core_add_listener(core, &listener->hook, &Listener::events, this);
}

PipeWireCore::~PipeWireCore()
{
    // Released at the end of this body, before the context member is dropped: if that was the last
    // reference, the context's destructor joins the loop thread, which must not happen under the
    // lock.
    PipeWireContext::Lock lock(*context);
    spa_hook_remove(&listener->hook);
    pw_core_disconnect(core);
}

std::shared_ptr<PipeWireCore> PipeWireCore::Default()
{
    std::shared_ptr<PipeWireContext> context = PipeWireContext::Shared();
    // Locked only after Shared has returned, because Shared takes the same non-recursive mutex.
    std::lock_guard<std::mutex> instances(instancesMutex);
    std::shared_ptr<PipeWireCore> existing = defaultCore.lock();
    if (existing) {
        PipeWireContext::Lock lock(*context);
        // A broken core stays with its present holders; falling through replaces it for later
        // callers.
        if (!existing->Broken()) return existing;
    }
    const std::string remote = defaultRemote;
    pw_core* core = nullptr;
    {
        PipeWireContext::Lock lock(*context);
        if (remote.empty()) {
            core = pw_context_connect(context->Get(), nullptr, 0);
        } else {
            const int fd = ConnectSocket(remote);
            if (fd >= 0) core = pw_context_connect_fd(context->Get(), fd, nullptr, 0);
        }
    }
    if (!core) {
        const int error = errno;
        throw PipeWireError("Cannot connect to the PipeWire daemon" +
                            (remote.empty() ? std::string() : " at " + remote) + ": " + std::strerror(error));
    }
    std::shared_ptr<PipeWireCore> made;
    {
        PipeWireContext::Lock lock(*context);
        made.reset(new PipeWireCore(context, core));
    }
    defaultCore = made;
    return made;
}

std::shared_ptr<PipeWireCore> PipeWireCore::OnSocket(int fd)
{
    std::shared_ptr<PipeWireContext> context;
    try {
        context = PipeWireContext::Shared();
    } catch (...) {
        // Nothing has taken fd over yet, so it is closed here before the error goes on.
        close(fd);
        throw;
    }
    PipeWireContext::Lock lock(*context);
    // fd belongs to libpipewire from here on; a failed connection may leave it open, but it is
    // never closed twice.
    pw_core* core = pw_context_connect_fd(context->Get(), fd, nullptr, 0);
    if (!core) {
        throw PipeWireError(std::string("Cannot connect to the PipeWire remote: ") + std::strerror(errno));
    }
    return std::shared_ptr<PipeWireCore>(new PipeWireCore(context, core));
}

bool PipeWireCore::Sync(std::chrono::milliseconds timeout)
{
    // Fixed once, so that wake-ups for other reasons do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    if (seq < 0) return false;
    // Signal wakes waiters for any connection on the shared loop, so the condition is tested again
    // each time. With seq at 7 and lastDone at 6 the wait goes on; an answer numbered 7 ends it.
    while (!Broken() && SPA_RESULT_ASYNC_SEQ(lastDone) < SPA_RESULT_ASYNC_SEQ(seq)) {
        if (!context->Wait(deadline)) return false;
    }
    return !Broken();
}

}  // namespace Quolin::Linux
