#pragma once
// SIGINT and SIGTERM, delivered on the Qt event loop of the thread that made the watch: the
// handler only writes the signal's number into a pipe, which a socket notifier reads.
//
//   SignalWatch signals([&](int signal) { recorder.Interrupt(); });

#include <functional>
#include <memory>

#include <QSocketNotifier>

namespace Quolin::Host {

class SignalWatch {
public:
    explicit SignalWatch(std::function<void(int signal)> onSignal);
    // Puts the previous handlers back.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    std::function<void(int)> onSignal;
    std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace Quolin::Host
