#include "host/TerminalKeys.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace Quolin::Host {

namespace {

// The terminal's settings before the keys took it, for the handlers below, which may run on
// any thread at any moment: written while changed is false, before it is set; read only
// after it was.
struct termios original;
std::atomic<bool> changed{false};

// Signals that end the process (or dump its core) by default: the terminal is put back
// first. SIGINT, SIGTERM, SIGHUP and SIGXCPU end a recording through the event loop, and
// with it the keys; SIGPIPE and SIGXFSZ are ignored.
constexpr int FATAL_SIGNALS[] = {SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV,
                                 SIGALRM, SIGSTKFLT, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSYS};
// How often the keys look whether the terminal is theirs to take (after fg).
constexpr int FOLLOW_INTERVAL_MS = 200;

// Async-signal-safe, as all below.
bool InForeground()
{
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group >= 0 && group == getpgrp();
}

// A process that touches the terminal's settings from the background is stopped (SIGTTOU);
// with SIGTTOU blocked it is not, for a change that may just have gone to the background.
void SetTerminal(const struct termios& settings)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PutTerminalBack()
{
    // In the background the shell has the terminal, with its own settings.
    if (changed.exchange(false) && InForeground()) SetTerminal(original);
}

void OnFatalSignal(int signal)
{
    PutTerminalBack();
    // The handler was reset on entry: the signal now does what it would have done.
    raise(signal);
}

// Ctrl-Z: the terminal goes back to the shell, then the process stops as it would have; once
// continued, the keys take the terminal again if it is theirs (Follow).
void OnStop(int)
{
    const int saved = errno;
    PutTerminalBack();
    struct sigaction stop {}, ours {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &ours);
    raise(SIGTSTP);  // not blocked in its handler (SA_NODEFER): the process stops here
    sigaction(SIGTSTP, &ours, nullptr);
    errno = saved;
}

}  // namespace

TerminalKeys::TerminalKeys(std::function<void(char)> callback) : onKey(std::move(callback))
{
    if (!isatty(STDIN_FILENO)) return;
    static const bool atExit = std::atexit(PutTerminalBack) == 0;
    (void)atExit;

    auto handle = [this](int signal, void (*handler)(int), int flags) {
        struct sigaction old {};
        sigaction(signal, nullptr, &old);
        // An ignored signal or one with a handler of its own (a sanitizer's) stays as it is.
        if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) return;
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        sigaction(signal, &action, nullptr);
        previous.emplace_back(signal, old);
    };
    for (const int signal : FATAL_SIGNALS) handle(signal, OnFatalSignal, SA_RESETHAND | SA_NODEFER);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handle(signal, OnFatalSignal, SA_RESETHAND | SA_NODEFER);
    handle(SIGTSTP, OnStop, SA_NODEFER | SA_RESTART);

    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    notifier->setEnabled(false);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { Read(); });
    QObject::connect(&follow, &QTimer::timeout, [this] { Follow(); });
    follow.start(FOLLOW_INTERVAL_MS);
    Follow();
}

TerminalKeys::~TerminalKeys()
{
    PutBack();
    for (const auto& [signal, old] : previous) sigaction(signal, &old, nullptr);
}

void TerminalKeys::PutBack()
{
    ended = true;
    follow.stop();
    notifier.reset();
    PutTerminalBack();
}

void TerminalKeys::PutBackAtOnce()
{
    PutTerminalBack();
}

void TerminalKeys::Follow()
{
    if (ended) return;
    const bool foreground = InForeground();
    // Whoever had the terminal meanwhile (the shell, after a stop) set it as they liked.
    if (foreground && (!changed.load() || !wasForeground)) Take();
    notifier->setEnabled(foreground && changed.load());
    wasForeground = foreground;
}

void TerminalKeys::Take()
{
    if (!changed.load() && tcgetattr(STDIN_FILENO, &original) != 0) return;
    struct termios keys = original;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    changed.store(true);
    SetTerminal(keys);
}

void TerminalKeys::Read()
{
    if (!InForeground()) {
        // Read from the background, the terminal would stop the process (SIGTTIN).
        notifier->setEnabled(false);
        return;
    }
    char keys[64];
    // The notifier says there is input: a non-canonical read with VMIN 1 returns what is there.
    const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
        // The terminal has gone (hung up, closed): nothing more will come.
        ended = true;
        notifier->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < count; ++i) onKey(keys[i]);
}

}  // namespace Quolin::Host
