#pragma once
// A private desktop session for the tests of PipeWire and the desktop portal: a session bus
// with nothing to activate, PipeWire and WirePlumber, and on request a headless sway with the
// ScreenCast portal (xdg-desktop-portal and its wlroots back end). Everything runs in a
// directory of the session's own (runtime dir, configuration, state), sees none of the
// machine's devices, and is stopped when the object goes (or the test process dies).
//
//   DesktopSession session;                      // or DesktopSession({.screen = true})
//   if (!session.Running()) GTEST_SKIP() << session.Problem();
//   PipeWireContext::SetDefaultRemote(session.PipeWireSocket());
//   ChildProcess producer(argv, session.Environment());
//
// Start-up waits for each daemon to answer (about 0.3 s in all); a daemon that does not answer
// within 10 s makes Running() false, with its output in Problem().

#include <memory>
#include <string>
#include <vector>

#include "tests/backend/support/Processes.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {

class DesktopSession {
public:
    struct Options {
        // sway, headless, with one output of this size; and the ScreenCast portal on it.
        bool screen = false;
        int width = 1280;
        int height = 720;
        // The output the portal's wlroots back end casts without asking; one that does not exist
        // makes it refuse every SelectSources, as a user who cancels the choice.
        std::string castOutput = "HEADLESS-1";
        // xdg-desktop-portal-wlr 0.7 negotiates shared memory only when the compositor also
        // announces a DMA-BUF format; our LD_PRELOAD helper makes it do so. Off: it refuses Start.
        bool screenCopyHelper = true;
        // Further lines for sway's configuration (an `exec` of a window, say).
        std::vector<std::string> swayConfig;
    };

    DesktopSession();
    explicit DesktopSession(Options options);
    // Stops every daemon, newest first.
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Whether the installed xdg-desktop-portal-wlr is 0.7, which casts a compositor without
    // DMA-BUF only with the screencopy helper.
    static bool CastBackendNeedsHelper();

    bool Running() const { return problem.empty(); }
    const std::string& Problem() const { return problem; }

    // The session bus's address (DBUS_SESSION_BUS_ADDRESS).
    const std::string& BusAddress() const { return busAddress; }
    // The PipeWire daemon's socket.
    std::string PipeWireSocket() const { return runtimeDir + "/pipewire-0"; }
    const std::string& RuntimeDir() const { return runtimeDir; }
    // sway's IPC socket (SWAYSOCK), for swaymsg.
    std::string SwaySocket() const { return runtimeDir + "/sway-ipc.sock"; }
    // What a client of the session needs in its environment.
    std::vector<std::string> Environment() const;

    // Runs a command in the session (pw-cli, say); its result.
    ProcessResult Run(const std::vector<std::string>& argv) const;
    // Stops one of the session's daemons by name ("xdg-desktop-portal", "pipewire", ...).
    void StopDaemon(const std::string& name);
    // Sends signal to one of the session's daemons: SIGSTOP makes it hang (as a daemon that
    // stopped answering), SIGCONT lets it go on; one still stopped goes with the session.
    void SignalDaemon(const std::string& name, int signal);
    // Starts the portal's wlroots back end anew, casting castOutput; false when it does not answer.
    bool RestartCastBackend(const std::string& castOutput);
    // Draws the screen's background anew: a change of the whole screen, which a screen cast
    // sends as a picture; false when sway refuses.
    bool RedrawBackground() const;

private:
    struct Daemon {
        std::string name;
        std::unique_ptr<ChildProcess> process;
    };

    void Start();
    bool StartBus();
    void StartPipeWire();
    void StartScreen();
    bool StartCastBackend();
    // Starts argv as a daemon of the session; false (and Problem set) when it cannot start.
    bool Launch(const std::string& name, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment = {});
    // Polls ready() until it holds; false (and Problem set, naming what) after 10 s.
    bool WaitUntil(const std::string& what, const std::function<bool()>& ready);
    bool BusHasName(const std::string& name) const;
    void WriteFile(const std::string& path, const std::string& text) const;

    Options options;
    TempDir directory;
    std::string runtimeDir;
    std::string busAddress;
    std::string waylandDisplay;
    std::vector<Daemon> daemons;
    std::string problem;
};

}  // namespace Quolin::Test
