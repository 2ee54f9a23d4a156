#pragma once
// What the back-end and host tests run beside themselves: child processes whose output they
// read, a private PulseAudio daemon, an X server without a screen.
//
//   PulseDaemon pulse;                         // its own runtime directory and socket
//   pulse.Pactl({"load-module", "module-null-sink", "sink_name=null"});
//   ChildProcess child({"capture-record", "--watch-devices"}, {"PULSE_SERVER=" + pulse.Server()});
//   child.WaitForOutput([](const std::string& out, const std::string&) { return out.find(...) ...; });

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace Quolin::Test {

// A process started with posix_spawn; its stdout and stderr are collected as they come.
class ChildProcess {
public:
    // environment entries ("NAME=value") are added to this process's own environment,
    // replacing entries of the same name.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
    // Kills the process if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    void Signal(int signal);
    // Waits for the process to end; its wait status. Kills it after timeout.
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until ready(stdout, stderr) holds or the output ends; false on time-out or end.
    bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    std::string Out() const;
    std::string Err() const;

private:
    void Collect(int outFd, int errFd);

    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    std::thread collector;
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::string out;     // guarded by mutex
    std::string err;     // guarded by mutex
    bool ended = false;  // guarded by mutex: both pipes closed
};

struct ProcessResult {
    int status = -1;  // the wait status
    std::string out;
    std::string err;
    int ExitCode() const;  // -1 when the process did not exit normally
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A PulseAudio daemon of the test's own: user mode (also as root), its own runtime
// directory, home and socket, no modules but the socket's; gone when the object goes.
class PulseDaemon {
public:
    PulseDaemon();
    ~PulseDaemon();
    // Ends the daemon at once, as a crash does; its clients find the connection gone.
    void Kill();

    // Whether it answers; false (with the reason in Problem) when it could not start.
    bool Running() const { return running; }
    const std::string& Problem() const { return problem; }
    // The value for PULSE_SERVER.
    std::string Server() const { return "unix:" + directory.File("native"); }
    // The daemon's process, for a test that stops or kills it; -1 when it did not start.
    pid_t Pid() const { return daemon ? daemon->Pid() : -1; }
    // Runs pactl against the daemon; its stdout. Fails the test when pactl fails.
    std::string Pactl(const std::vector<std::string>& arguments) const;
    // Sends signal to the daemon (SIGSTOP and SIGCONT make a server that stalls).
    void Signal(int signal)
    {
        if (daemon) daemon->Signal(signal);
    }

private:
    TempDir directory;
    std::unique_ptr<ChildProcess> daemon;
    bool running = false;
    std::string problem;
};

// An X server without a screen (Xvfb) on a display number of its own choosing, or on a number
// far above those (a test whose server goes away mid-test: the lowest free number it chose
// would soon be another test's server, which a client reconnecting would find there).
class XServer {
public:
    enum class Number { Chosen, Apart };
    XServer(int width, int height, Number number = Number::Chosen);
    ~XServer();

    bool Running() const { return !display.empty(); }
    // ":N"
    const std::string& Display() const { return display; }

private:
    pid_t pid = -1;
    std::string display;
};

}  // namespace Quolin::Test
