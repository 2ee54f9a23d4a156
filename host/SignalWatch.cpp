/*
 * Turns caught signals into callback calls on the event loop, where ordinary code may run. The
 * pipe is global, since the handler gets no object pointer; it opens before the handlers are
 * installed and closes after the old ones return. Bytes wait in it until the loop runs.
 */
#include "host/SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Quolin::Host {

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int signal)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> callback, const std::vector<int>& watched) : onSignal(std::move(callback))
{
    // O_NONBLOCK keeps the handler from hanging on a full pipe and ends the read loop below once
    // the pipe is empty.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        throw std::runtime_error(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char number;
        while (read(signalPipe[0], &number, 1) == 1) onSignal(number);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : watched) {
        struct sigaction old {};
        sigaction(signal, &action, &old);
        previous.emplace_back(signal, old);
    }
}

SignalWatch::~SignalWatch()
{
    // First, so that later signals no longer reach OnSignal once the pipe closes.
    for (const auto& [signal, old] : previous) sigaction(signal, &old, nullptr);
    notifier.reset();
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace Quolin::Host
