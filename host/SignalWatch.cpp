#include "host/SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Quolin::Host {

namespace {

// Made once, by the first Catch, and open until the process ends.
int signalPipe[2] = {-1, -1};
// Each signal Catch caught, with what it did before; written before its handler is
// installed, read when the watch goes.
std::vector<std::pair<int, struct sigaction>> previous;

// Whether a stop ends the process at once (EndAtOnce), and whether one is doing so; the
// Ending below is written before the first EndAtOnce and only read after.
enum : int { DELIVERING, ENDING_AT_ONCE, ENDING };
std::atomic<int> mode{DELIVERING};
static_assert(std::atomic<int>::is_always_lock_free, "read and changed in a signal handler");
bool endsAtOnce[NSIG] = {};
void (*putBackAtEnd)() = nullptr;
std::string endLine;
int endStatus = 1;

// Async-signal-safe, as what the handler calls.
[[noreturn]] void EndNow()
{
    if (putBackAtEnd) putBackAtEnd();
    const char* text = endLine.data();
    size_t left = endLine.size();
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        text += written;
        left -= static_cast<size_t>(written);
    }
    _exit(endStatus);
}

void OnSignal(int signal)
{
    int armed = ENDING_AT_ONCE;
    if (signal > 0 && signal < NSIG && endsAtOnce[signal] && mode.compare_exchange_strong(armed, ENDING)) EndNow();
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
    errno = saved;
}

void CatchOne(int signal)
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(signal, &action, &old);
    previous.emplace_back(signal, old);
}

}  // namespace

void SignalWatch::Catch(const std::vector<int>& caught, const std::vector<int>& unlessIgnored)
{
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        throw std::runtime_error(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    for (const int signal : caught) CatchOne(signal);
    for (const int signal : unlessIgnored) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        if (now.sa_handler != SIG_IGN) CatchOne(signal);
    }
}

SignalWatch::SignalWatch(std::function<void(int)> callback) : onSignal(std::move(callback))
{
    if (signalPipe[0] < 0) throw std::logic_error("SignalWatch: no signal is caught (SignalWatch::Catch)");
    notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { DeliverCaught(); });
}

SignalWatch::~SignalWatch()
{
    for (const auto& [signal, old] : previous) sigaction(signal, &old, nullptr);
    previous.clear();
    notifier.reset();
    // The pipe stays: a handler that began on another thread before the old actions came
    // back may still be writing to it.
}

void SignalWatch::DeliverCaught()
{
    unsigned char number;
    while (read(signalPipe[0], &number, 1) == 1) onSignal(number);
}

void SignalWatch::SetEnding(Ending ending)
{
    if (mode.load() != DELIVERING) throw std::logic_error("SignalWatch::SetEnding inside an EndAtOnce");
    for (const int signal : ending.stops) {
        if (signal > 0 && signal < NSIG) endsAtOnce[signal] = true;
    }
    putBackAtEnd = ending.putBack;
    endLine = std::move(ending.line);
    endStatus = ending.status;
}

SignalWatch::EndAtOnce::EndAtOnce()
{
    int delivering = DELIVERING;
    if (!mode.compare_exchange_strong(delivering, ENDING_AT_ONCE)) {
        throw std::logic_error("SignalWatch::EndAtOnce inside another");
    }
}

SignalWatch::EndAtOnce::~EndAtOnce()
{
    int armed = ENDING_AT_ONCE;
    if (mode.compare_exchange_strong(armed, DELIVERING)) return;
    // A stop came just now, on another thread, and is ending the process.
    for (;;) pause();
}

}  // namespace Quolin::Host
