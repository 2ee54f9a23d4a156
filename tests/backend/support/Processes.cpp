/*
 * Starts child processes for tests, gathers their output, and builds a PulseAudio daemon and an X
 * server on top. Each ChildProcess has a collector thread that reads both pipes into strings under
 * a mutex and wakes waiters as they grow, while the owner's thread signals and reaps the process.
 * The process id, the status and the reaped flag are outside that mutex, so signalling, waiting
 * and destruction belong to one thread. PulseDaemon runs through ChildProcess and is ready once a
 * client command succeeds; XServer spawns directly and is ready once its display number arrives on
 * a pipe.
 */
#include "tests/backend/support/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace Quolin::Test {

namespace {

// This process's environment with the given entries added or replaced.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& additions)
{
    // Keyed by name, so a later entry replaces an earlier one; the inherited environment must
    // therefore go in before the additions. An entry without '=' is its own key.
    std::map<std::string, std::string> entries;
    auto add = [&](const std::string& entry) {
        const std::string::size_type equals = entry.find('=');
        entries[entry.substr(0, equals)] = entry;
    };
    for (char** variable = environ; *variable; ++variable) add(*variable);
    for (const std::string& entry : additions) add(entry);
    std::vector<std::string> merged;
    for (const auto& [name, entry] : entries) merged.push_back(entry);
    return merged;
}

// The pointers lead into the given strings, which must outlive them and stay unchanged. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Each pair in dups is a descriptor here and the number it gets in the child. The callers' pipes
// are close-on-exec, so the child keeps just these copies. Throws when the process cannot be
// started.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& environment,
            const std::vector<std::pair<int, int>>& dups)
{
    std::vector<std::string> env = MergedEnvironment(environment);
    std::vector<char*> argPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : dups) posix_spawn_file_actions_adddup2(&actions, from, to);
    pid_t pid = -1;
    // The error number is the return value, not errno.
    const int result = posix_spawnp(&pid, argPointers[0], &actions, nullptr, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(result));
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0) throw std::runtime_error("Cannot make a pipe");
    if (pipe2(errPipe, O_CLOEXEC) < 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("Cannot make a pipe");
    }
    try {
        pid = Spawn(argv, environment, {{outPipe[1], 1}, {errPipe[1], 2}});
    } catch (...) {
        // The destructor does not run for a constructor that throws, so all four ends are closed
        // here.
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        throw;
    }
    // With these copies of the write ends left open, the collector would never see the end of the
    // output, and the destructor's join would hang.
    close(outPipe[1]);
    close(errPipe[1]);
    collector = std::thread([this, outFd = outPipe[0], errFd = errPipe[0]] { Collect(outFd, errFd); });
}

ChildProcess::~ChildProcess()
{
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Returns once both pipes have ended, so a descendant that still holds one of them delays it.
    collector.join();
}

void ChildProcess::Collect(int outFd, int errFd)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable: output still in the pipe is read first, and only then
            // does read return 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got <= 0) {
                close(fds[i].fd);
                // poll passes over negative descriptors, so the other pipe can be waited on alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            (i == 0 ? out : err).append(buffer, static_cast<size_t>(got));
            grown.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    grown.notify_all();
}

void ChildProcess::Signal(int signal)
{
    // Once reaped, the process id may belong to another process, so nothing is sent.
    if (!reaped) kill(pid, signal);
}

// Later calls return the stored status. On time-out the test is marked failed and the process
// killed, so the status then usually tells of SIGKILL.
int ChildProcess::Wait(std::chrono::seconds timeout)
{
    if (reaped) return status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid << " did not end within " << timeout.count() << " s";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // The output pipes close when the process ends; wait on them rather than spin.
        std::unique_lock<std::mutex> lock(mutex);
        // Output also wakes this wait, and the process may end without any; either way the loop
        // asks again after 20 ms at most.
        grown.wait_for(lock, std::chrono::milliseconds(20));
    }
    reaped = true;
    return status;
}

// The condition is checked again after the wait to tell a match from the mere end of output; a
// match in the last output still gives true. It runs with the mutex held, so it must not call Out
// or Err, which would deadlock. One that is never true makes this a pause until the output ends or
// the time is up.
bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& ready,
                                 std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return grown.wait_for(lock, timeout, [&] { return ready(out, err) || ended; }) && ready(out, err);
}

std::string ChildProcess::Out() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return out;
}

std::string ChildProcess::Err() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return err;
}

int ProcessResult::ExitCode() const
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process may end before the collector has read its last output, so the output is fetched only
// after a wait for both pipes to end, ten seconds at most.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::chrono::seconds timeout)
{
    ChildProcess child(argv, environment);
    ProcessResult result;
    result.status = child.Wait(timeout);
    // Both pipes are closed once the process and its children are gone.
    child.WaitForOutput([](const std::string&, const std::string&) { return false; }, std::chrono::seconds(10));
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

PulseDaemon::PulseDaemon()
{
    const std::vector<std::string> environment = {"HOME=" + directory.Path(), "XDG_RUNTIME_DIR=" + directory.Path(),
                                                  "PULSE_SERVER=" + Server()};
    try {
        daemon = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n", "--use-pid-file=false",
                "--disable-shm=yes",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + directory.File("native")},
            environment);
    } catch (const std::exception& error) {
        problem = error.what();
        return;
    }
    // Ready once pactl gets an answer; the daemon needs a moment to open its socket.
    for (int attempt = 0; attempt < 200 && !running; ++attempt) {
        const ProcessResult info = RunProcess({"pactl", "info"}, environment, std::chrono::seconds(10));
        running = info.ExitCode() == 0;
        if (!running) {
            // Serves as a pause of 50 ms between attempts, cut short when the daemon's output has
            // ended.
            daemon->WaitForOutput([](const std::string&, const std::string&) { return false; },
                                  std::chrono::milliseconds(50));
        }
    }
    if (!running) problem = "pulseaudio did not answer: " + daemon->Err();
}

PulseDaemon::~PulseDaemon()
{
    if (daemon) {
        // After Kill the process is already reaped, and both calls do nothing. A daemon that does
        // not end on SIGTERM within ten seconds is killed by Wait, which also fails the test.
        daemon->Signal(SIGTERM);
        daemon->Wait(std::chrono::seconds(10));
    }
}

void PulseDaemon::Kill()
{
    if (!daemon) return;
    daemon->Signal(SIGKILL);
    daemon->Wait(std::chrono::seconds(10));
    running = false;
}

std::string PulseDaemon::Pactl(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(
        argv, {"HOME=" + directory.Path(), "XDG_RUNTIME_DIR=" + directory.Path(), "PULSE_SERVER=" + Server()});
    EXPECT_EQ(result.ExitCode(), 0) << "pactl failed: " << result.err;
    return result.out;
}

// Does not throw when the server cannot be started: the display stays empty, and Running tells the
// caller.
XServer::XServer(int width, int height, Number choice)
{
    int numberPipe[2];
    if (pipe2(numberPipe, O_CLOEXEC) < 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd: the server writes its display number to fd 3 once it listens, and picks a
    // free one unless given one.
    // -noreset: the server stays up when its last client leaves, between a test's
    // connections, instead of resetting and refusing them meanwhile.
    std::vector<std::string> command{"Xvfb"};
    // Gives a number from 2000 to 31999: process 41234 gets 2000 + 11234, display :13234. It is
    // the same throughout a process, so two such servers cannot run there at once.
    if (choice == Number::Apart) command.push_back(":" + std::to_string(2000 + getpid() % 30000));
    command.insert(command.end(), {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    try {
        pid = Spawn(command, {}, {{numberPipe[1], 3}});
    } catch (const std::exception&) {
        close(numberPipe[0]);
        close(numberPipe[1]);
        return;
    }
    // Lets the read below see the end of the pipe at once if the server exits without writing a
    // number, rather than wait out the time limit.
    close(numberPipe[1]);
    std::string number;
    pollfd fd{numberPipe[0], POLLIN, 0};
    char c;
    while (poll(&fd, 1, 20000) > 0 && read(numberPipe[0], &c, 1) == 1 && c != '\n') number += c;
    close(numberPipe[0]);
    if (!number.empty()) display = ":" + number;
}

XServer::~XServer()
{
    // The id is -1 when nothing was spawned, and kill with -1 would signal every process this one
    // may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace Quolin::Test
