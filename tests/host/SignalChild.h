#pragma once
// The tests of SignalWatch's EndAtOnce run each case in a child process of its own, which the
// stop may end: how it ended, and what it said.
//
//   const SignalEnding ending = InChild([] { const SignalWatch::EndAtOnce scope; ... });
//   EXPECT_EQ(WEXITSTATUS(ending.status), ENDED_AT_ONCE);
//
// Threads: the test's; the child is a process of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <QCoreApplication>

#include "host/SignalWatch.h"

namespace Quolin::Host::Test {

constexpr int ENDED_AT_ONCE = 7;
constexpr int STOP_WAITED = 0;
constexpr int STOP_LOST = 3;

inline void SayPutBack()
{
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, "put back\n", 9);
}

// How a child ended, and what it wrote on stderr; "hung" when it did not end within 20 s.
struct SignalEnding {
    int status = -1;
    std::string said;
    bool hung = false;
};

// Runs body in a child process whose stderr is read here, with SIGTERM caught and set to end
// it at once (status ENDED_AT_ONCE, after "put back" and "stopped" on stderr) inside an
// EndAtOnce; body ends it.
template <class Body>
SignalEnding InChild(Body body)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        SignalWatch::Catch({SIGTERM});
        SignalWatch::SetEnding({{SIGTERM}, SayPutBack, "stopped\n", ENDED_AT_ONCE});
        body();
        _exit(STOP_LOST);
    }
    close(pipeFds[1]);
    SignalEnding ending;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[256];
    for (;;) {
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (poll(&readable, 1, 100) > 0) {
            const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got > 0) ending.said.append(buffer, static_cast<size_t>(got));
            if (got > 0) continue;
        }
        if (waitpid(pid, &ending.status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > giveUp) {
            ending.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &ending.status, 0);
            break;
        }
    }
    close(pipeFds[0]);
    return ending;
}

// The stop in the pipe, where one outside every scope waits: the child's exit status.
[[noreturn]] inline void EndByWhatWaits()
{
    // The watch's notifier wants a Qt application: made only now, where the stop is over
    // (under ThreadSanitizer, a signal that comes while a thread waits in a call may not be
    // delivered once one has been made).
    int argc = 1;
    char name[] = "signal-watch-stress";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int caught = 0;
    SignalWatch watch([&caught](int signal) { caught = signal; });
    watch.DeliverCaught();
    _exit(caught == SIGTERM ? STOP_WAITED : STOP_LOST);
}

}  // namespace Quolin::Host::Test
