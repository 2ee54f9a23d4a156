#include "host/SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

void OnSignal(int signal)
{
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

}  // namespace Quolin::Host
