#pragma once
// Signals delivered on the Qt event loop of the thread that made the watch. Catching begins
// with Catch, first thing in main, so that a signal that comes while the program is still
// loading its plug-in is not met by its default action (which would end the process with
// nothing said); the handler only writes the signal's number into a pipe, where it waits
// until a SignalWatch delivers it, in the order caught.
//
//   SignalWatch::Catch({SIGINT, SIGTERM, SIGUSR1, SIGUSR2}, {SIGHUP});   // main, at once
//   ...                                                                 // the plug-in loads
//   SignalWatch signals([&](int signal) { recorder.Interrupt(); });
//   signals.DeliverCaught();   // those caught so far, now; the rest on the event loop
//
// A signal in the second list of Catch that is ignored when Catch runs stays ignored: nohup
// ignores SIGHUP for a program that is to outlive its terminal.
//
// While that thread waits on something outside before its event loop runs (a device look-up
// asking a daemon that may not answer), a signal would wait with it. Around such a wait, an
// EndAtOnce makes a stop end the process at once instead, as SetEnding says:
//
//   SignalWatch::SetEnding({{SIGINT, SIGTERM}, TerminalKeys::PutBackAtOnce, "stopped\n", 1});
//   { const SignalWatch::EndAtOnce lookingUp; device = backEnd->FindDevice(id); }
//
// Catch once in a process, on its main thread before it starts any other; one watch at a
// time, made and destroyed on the thread whose event loop delivers.

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QSocketNotifier>

namespace Quolin::Host {

class SignalWatch {
public:
    // Catches each signal of caught, and each of unlessIgnored that is not ignored now.
    // Throws std::runtime_error when the pipe cannot be made.
    static void Catch(const std::vector<int>& caught, const std::vector<int>& unlessIgnored = {});

    // Delivers each signal caught, on the event loop, from the first that Catch caught on.
    explicit SignalWatch(std::function<void(int signal)> onSignal);
    // Puts back what the signals did before Catch: from now on they take their course.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Delivers at once the signals caught and not yet delivered.
    void DeliverCaught();

    // How a stop ends the process while an EndAtOnce lives: the signals that stop (of those
    // caught), what puts back what the process changed (async-signal-safe; may be null), the
    // line said on stderr, the exit status.
    struct Ending {
        std::vector<int> stops;
        void (*putBack)() = nullptr;
        std::string line;
        int status = 1;
    };
    // Once, on the thread that makes the EndAtOnce scopes, before the first.
    static void SetEnding(Ending ending);

    // While one lives, a signal of SetEnding's stops ends the process at once, from its handler
    // on whichever thread it lands, and is never delivered; the other signals wait as ever.
    // Only around what ending at once leaves nothing of behind: nothing is unwound. One at a
    // time, made and destroyed on one thread; the destructor waits for a stop already ending
    // the process, so that nothing follows it.
    class EndAtOnce {
    public:
        EndAtOnce();
        ~EndAtOnce();
        EndAtOnce(const EndAtOnce&) = delete;
        EndAtOnce& operator=(const EndAtOnce&) = delete;
    };

private:
    std::function<void(int)> onSignal;
    std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace Quolin::Host
