#pragma once
// Signals delivered on the Qt event loop of the thread that made the watch: the handler only
// writes the signal's number into a pipe, which a socket notifier reads. By default SIGINT
// and SIGTERM; a recording also watches SIGUSR1 and SIGUSR2 (pause, resume).
//
//   SignalWatch signals([&](int signal) { recorder.Interrupt(); });
//   SignalWatch signals(onSignal, {SIGINT, SIGTERM, SIGUSR1, SIGUSR2});
//
// One watch at a time in a process.

#include <signal.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QSocketNotifier>

namespace Quolin::Host {

class SignalWatch {
public:
    explicit SignalWatch(std::function<void(int signal)> onSignal, const std::vector<int>& watched = {SIGINT, SIGTERM});
    // Puts the previous handlers back.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    std::function<void(int)> onSignal;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<std::pair<int, struct sigaction>> previous;  // each signal watched, with its old handler
};

}  // namespace Quolin::Host
