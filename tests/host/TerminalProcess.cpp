/*
 * Runs a program on a pseudo-terminal and gathers what it writes, so that a test can play its
 * user. The constructor forks the program and starts a collector thread, which reads the stdout
 * pipe and the terminal's master end into two strings. The test thread shares those strings and
 * the state flags with it under one mutex, and sleeps on one condition variable until the
 * collector reports growth, a hang-up or the end. Wait reaps the program, or else the destructor
 * does.
 */
#include "tests/host/TerminalProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace Quolin::Test {

TerminalProcess::TerminalProcess(const std::vector<std::string>& argv)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("Cannot make a terminal");
    const std::string name = ptsname(master);
    slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int outPipe[2];
    if (slave < 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("Cannot open the terminal");
    // Built before the fork, because allocating memory is not async-signal-safe. The pointers lead
    // into argv's own strings.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid = fork();
    if (pid < 0) throw std::runtime_error("Cannot fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on. A new session, whose controlling
        // terminal the first terminal it opens becomes.
        setsid();
        const int tty = open(name.c_str(), O_RDWR);
        if (tty < 0) _exit(127);
        dup2(tty, STDIN_FILENO);
        dup2(tty, STDERR_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    // With this copy of the write end left open, the pipe would never reach end of file and the
    // collector would not notice that the program has ended.
    close(outPipe[1]);
    outRead = outPipe[0];
    collector = std::thread([this] { Collect(); });
}

TerminalProcess::~TerminalProcess()
{
    // The kill comes before the join: the collector goes on reading while stdout is open, so
    // joining first could last as long as the program runs.
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    collector.join();
    close(outRead);
    close(slave);
    if (!hungUp) close(master);
}

void TerminalProcess::Collect()
{
    pollfd fds[2] = {{outRead, POLLIN, 0}, {master, POLLIN, 0}};
    char buffer[4096];
    for (;;) {
        {
            // Closed here, where nothing polls it any more.
            std::lock_guard<std::mutex> lock(mutex);
            if (hangUp && !hungUp) {
                close(master);
                fds[1].fd = -1;
                hungUp = true;
                grown.notify_all();
            }
        }
        // Once stdout has closed, what the terminal still holds is taken without waiting.
        const bool outOpen = fds[0].fd >= 0;
        // The 50 ms limit bounds how long a quiet program can delay a hang-up, since the request
        // is looked at only between polls.
        const int ready = poll(fds, 2, outOpen ? 50 : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && outOpen) continue;
        if (ready <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // End of file or a read error retires this source alone: poll skips a negative
            // descriptor.
            if (got <= 0) {
                fds[i].fd = -1;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            (i == 0 ? out : terminal).append(buffer, static_cast<size_t>(got));
            grown.notify_all();
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    grown.notify_all();
}

void TerminalProcess::Type(const std::string& keys)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (hangUp) return ADD_FAILURE() << "cannot type on a terminal that was hung up";
    }
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "cannot type";
}

void TerminalProcess::HangUp()
{
    std::unique_lock<std::mutex> lock(mutex);
    hangUp = true;
    grown.wait(lock, [&] { return hungUp || ended; });
}

void TerminalProcess::Signal(int signal)
{
    if (!reaped) kill(pid, signal);
}

int TerminalProcess::Wait(std::chrono::seconds timeout)
{
    // Once reaped, the pid may be given to another process, so later calls return the kept status.
    if (reaped) return status;
    {
        // stdout closes as the program ends.
        std::unique_lock<std::mutex> lock(mutex);
        if (!grown.wait_for(lock, timeout, [&] { return ended; })) {
            ADD_FAILURE() << "process " << pid << " did not end within " << timeout.count() << " s";
            kill(pid, SIGKILL);
        }
    }
    waitpid(pid, &status, 0);
    reaped = true;
    return status;
}

bool TerminalProcess::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& ready,
                                    std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // ready runs with the mutex held, so it must not call Out or Terminal, which lock it too. The
    // second check tells a match from a program that ended without one.
    return grown.wait_for(lock, timeout, [&] { return ready(out, terminal) || ended; }) && ready(out, terminal);
}

std::string TerminalProcess::Out() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return out;
}

std::string TerminalProcess::Terminal() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return terminal;
}

struct termios TerminalProcess::Settings() const
{
    struct termios settings {};
    tcgetattr(slave, &settings);
    return settings;
}

}  // namespace Quolin::Test
