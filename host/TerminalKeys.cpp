#include "host/TerminalKeys.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace Quolin::Host {

namespace {

// The terminal's settings before the keys took it, for the handlers below, which may run on
// any thread at any moment: written before changed is set, read only after.
struct termios original;
std::atomic<bool> changed{false};

// Signals that end the process (or dump its core) by default: the terminal is put back
// first. SIGINT, SIGTERM and SIGHUP end a recording through the event loop, and with it the
// keys.
constexpr int FATAL_SIGNALS[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void PutTerminalBack()
{
    // Async-signal-safe: tcsetattr and an atomic exchange.
    if (changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &original);
}

void OnFatalSignal(int signal)
{
    PutTerminalBack();
    // The handler was reset on entry: the signal now does what it would have done.
    raise(signal);
}

}  // namespace

TerminalKeys::TerminalKeys(std::function<void(char)> callback) : onKey(std::move(callback))
{
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &original) != 0) return;
    static const bool atExit = std::atexit(PutTerminalBack) == 0;
    (void)atExit;

    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int signal : FATAL_SIGNALS) {
        struct sigaction old {};
        sigaction(signal, nullptr, &old);
        // An ignored signal (nohup's SIGHUP) or one with a handler of its own (a sanitizer's)
        // stays as it is.
        if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
        sigaction(signal, &action, nullptr);
        previous.emplace_back(signal, old);
    }

    struct termios keys = original;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    changed.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
        changed.store(false);
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { Read(); });
}

TerminalKeys::~TerminalKeys()
{
    PutBack();
    for (const auto& [signal, old] : previous) sigaction(signal, &old, nullptr);
}

void TerminalKeys::PutBack()
{
    notifier.reset();
    PutTerminalBack();
}

void TerminalKeys::Read()
{
    char keys[64];
    // The notifier says there is input: a non-canonical read with VMIN 1 returns what is there.
    const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
        // The terminal has gone (hung up, closed): nothing more will come.
        notifier->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < count; ++i) onKey(keys[i]);
}

}  // namespace Quolin::Host
