#pragma once
// A program (by its path) on a pseudo-terminal of its own, as a user runs it from a shell: the terminal is
// its controlling terminal, with the program in the foreground, and is its stdin and stderr;
// its stdout is a pipe. What it writes to either is collected as it comes.
//
//   TerminalProcess recorder({CAPTURE_RECORD, "--duration", "10"});
//   recorder.WaitForOutput([](const std::string&, const std::string& terminal) { ... });
//   recorder.Type(" ");                   // a key press
//   recorder.HangUp();                    // the terminal window is closed
//   recorder.Wait();
//   EXPECT_TRUE(recorder.Settings().c_lflag & ECHO);   // what the program left it as
//
// Threads: one test thread; the output is collected on a thread of the object's own.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quolin::Test {

class TerminalProcess {
public:
    explicit TerminalProcess(const std::vector<std::string>& argv);
    // Kills the program if it still runs.
    ~TerminalProcess();
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    // As if typed: the terminal hands keys to the program.
    void Type(const std::string& keys);
    void Signal(int signal);
    // Closes the terminal's other end, as a terminal window or an ssh connection that goes
    // does: the program gets SIGHUP, and what it writes to the terminal fails from then on.
    // Nothing can be typed after, and Terminal() no longer grows.
    void HangUp();
    // Waits for the program to end; its wait status. Kills it after timeout.
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until ready(stdout, terminal) holds or stdout closes; false on time-out or end.
    bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& terminal)>& ready,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    std::string Out() const;
    // Everything written to the terminal (carriage returns and escapes included).
    std::string Terminal() const;
    // The terminal's settings as they are now.
    struct termios Settings() const;

private:
    void Collect();

    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    int master = -1;  // the collector's from HangUp on, which closes it
    int slave = -1;  // kept open, so that the terminal outlives the program and can be looked at
    int outRead = -1;
    std::thread collector;
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::string out;       // guarded by mutex
    std::string terminal;  // guarded by mutex
    bool ended = false;    // guarded by mutex: stdout closed
    bool hangUp = false;   // guarded by mutex: asked for
    bool hungUp = false;   // guarded by mutex: master closed
};

}  // namespace Quolin::Test
