/*
 * Builds the session in dependency order: the bus, PipeWire and WirePlumber, then, when a screen
 * is asked for, sway, the cast back end, the permission store and the portal. A step launches its
 * daemon, then polls until it answers, because later steps talk to it. Environment() is rebuilt
 * for every launch and command from what start-up has learnt so far, such as the bus address and
 * the Wayland display. Failures end up as text in problem, which Running() tests, and start-up
 * stops there. The order of the daemons vector is also the order of shutdown, reversed.
 */
#include "tests/platform/linux/support/DesktopSession.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace Quolin::Test {

namespace {

// The limit of one wait, not of the whole start-up.
constexpr std::chrono::seconds startTimeout(10);

// The colour sway's output shows, as swaymsg takes it.
const std::string background = "#336699";

// Outside the session, the unprivileged user that sway runs as when the tests run as root:
// sway refuses root, and a user namespace maps us to this uid.
constexpr int swayUser = 4242;

// Keeps the end of the text, where a daemon's last messages are. With the default length, 2000
// characters become "..." and the last 1500.
std::string Tail(const std::string& text, size_t length = 1500)
{
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// The first entry of directory whose name starts with prefix and does not end in suffixToSkip.
std::string FindEntry(const std::string& directory, const std::string& prefix, const std::string& suffixToSkip)
{
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // The size check comes first so that the subtraction cannot wrap. For "wayland-1.lock" and
        // ".lock" the comparison starts at 14 - 5 = 9 and matches, so the entry is skipped.
        const bool skipped = name.size() >= suffixToSkip.size() &&
                             name.compare(name.size() - suffixToSkip.size(), suffixToSkip.size(), suffixToSkip) == 0;
        // rfind from position 0 can match only at the very start of the name. Directory order is
        // unspecified, so with several matches any of them may be returned.
        if (name.rfind(prefix, 0) == 0 && !skipped) return name;
    }
    return "";
}

}  // namespace

bool DesktopSession::CastBackendNeedsHelper()
{
    const ProcessResult version =
        RunProcess({"dpkg-query", "-W", "-f=${Version}", "xdg-desktop-portal-wlr"}, {}, std::chrono::seconds(10));
    // A package that is not installed makes dpkg-query fail, which counts as needing no helper.
    return version.ExitCode() == 0 && version.out.rfind("0.7", 0) == 0;
}

DesktopSession::DesktopSession() : DesktopSession(Options{}) {}

DesktopSession::DesktopSession(Options sessionOptions) : options(std::move(sessionOptions))
{
    // Catching here lets construction finish, so the destructor still runs and stops the daemons
    // that did start.
    try {
        Start();
    } catch (const std::exception& error) {
        problem = error.what();
    }
}

DesktopSession::~DesktopSession()
{
    // Later daemons are clients of earlier ones, so the bus goes last. The members, directory
    // among them, are destroyed only after this loop.
    for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) {
        it->process->Signal(SIGTERM);
        // One that a test stopped (SIGSTOP) takes the signal once it runs again.
        it->process->Signal(SIGCONT);
        it->process->Wait(std::chrono::seconds(10));
    }
}

void DesktopSession::SignalDaemon(const std::string& name, int signal)
{
    // A name that no daemon has is ignored without a word.
    for (const Daemon& daemon : daemons) {
        if (daemon.name == name) daemon.process->Signal(signal);
    }
}

std::vector<std::string> DesktopSession::Environment() const
{
    const std::string& root = directory.Path();
    // A daemon keeps the values from the moment it was launched: the bus address is empty until
    // StartBus() has read it, and WAYLAND_DISPLAY until sway's socket is found.
    std::vector<std::string> environment = {
        "XDG_RUNTIME_DIR=" + runtimeDir,
        "PIPEWIRE_RUNTIME_DIR=" + runtimeDir,
        "PIPEWIRE_REMOTE=pipewire-0",
        "XDG_CONFIG_HOME=" + root + "/config",
        "XDG_STATE_HOME=" + root + "/state",
        "XDG_DATA_HOME=" + root + "/data",
        "XDG_CACHE_HOME=" + root + "/cache",
        "HOME=" + root + "/home",
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
        "DISPLAY=",
        "WAYLAND_DISPLAY=" + waylandDisplay,
        // sway takes a set SWAYSOCK, even an empty one, for the path of its IPC socket.
        "SWAYSOCK=" + SwaySocket(),
        "LD_PRELOAD=",
    };
    // xdg-desktop-portal chooses its back end by XDG_CURRENT_DESKTOP.
    if (options.screen) {
        environment.push_back("XDG_CURRENT_DESKTOP=sway");
        environment.push_back("XDG_SESSION_TYPE=wayland");
    }
    return environment;
}

ProcessResult DesktopSession::Run(const std::vector<std::string>& argv) const
{
    return RunProcess(argv, Environment(), std::chrono::seconds(20));
}

void DesktopSession::StopDaemon(const std::string& name)
{
    for (auto it = daemons.begin(); it != daemons.end(); ++it) {
        if (it->name != name) continue;
        it->process->Signal(SIGTERM);
        it->process->Signal(SIGCONT);
        it->process->Wait(std::chrono::seconds(10));
        // Erasing invalidates the iterator, hence the return at once. The destructor no longer
        // sees this daemon.
        daemons.erase(it);
        return;
    }
}

void DesktopSession::Start()
{
    const std::string& root = directory.Path();
    runtimeDir = root + "/run";
    for (const char* sub : {"/run", "/config", "/state", "/data", "/cache", "/home", "/dbus-services"}) {
        std::filesystem::create_directories(root + sub);
    }
    // The XDG base directory specification wants the runtime directory open to its owner alone;
    // create_directories leaves the mode to the umask.
    chmod(runtimeDir.c_str(), 0700);
    if (!StartBus()) return;
    StartPipeWire();
    // StartPipeWire() returns nothing, so its failure shows only through Running().
    if (Running() && options.screen) StartScreen();
}

bool DesktopSession::StartBus()
{
    // No service folder to activate from: every daemon of the session is one we start.
    const std::string config = directory.File("dbus.conf");
    // The policy lets a client own any name, which the portal daemons need to claim theirs.
    WriteFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <keep_umask/>\n"
              "  <listen>unix:path=" + runtimeDir + "/bus</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>" + directory.File("dbus-services") + "</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    // With --nofork the bus stays the very process that Launch() holds, so signals and waits reach
    // it. The address goes to descriptor 1, which is read below.
    if (!Launch("dbus-daemon", {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"})) return false;
    ChildProcess& bus = *daemons.back().process;
    // The address is printed once the bus listens.
    if (!bus.WaitForOutput([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                           startTimeout)) {
        problem = "dbus-daemon did not start: " + Tail(bus.Err());
        return false;
    }
    const std::string out = bus.Out();
    // Only the first line, without its newline, is the address. Everything launched from here on
    // gets it through Environment().
    busAddress = out.substr(0, out.find('\n'));
    return true;
}

void DesktopSession::StartPipeWire()
{
    // WirePlumber must not open the machine's sound cards, cameras or Bluetooth.
    const std::string config = directory.Path() + "/config/wireplumber";
    std::filesystem::create_directories(config + "/main.lua.d");
    std::filesystem::create_directories(config + "/bluetooth.lua.d");
    // WirePlumber runs these Lua files in name order: 51 comes after the stock files that fill
    // these tables and before the one that enables the monitors.
    WriteFile(config + "/main.lua.d/51-no-devices.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
    WriteFile(config + "/bluetooth.lua.d/51-no-devices.lua", "bluez_monitor.enabled = false\n");

    if (!Launch("pipewire", {"pipewire"})) return;
    if (!WaitUntil("the PipeWire socket", [&] { return std::filesystem::exists(PipeWireSocket()); })) return;
    if (!Launch("wireplumber", {"wireplumber"})) return;
    // WirePlumber is ready once it has published the "default" metadata.
    WaitUntil("WirePlumber's default metadata", [&] {
        // A pw-cli that fails prints no such line, so it just counts as not ready yet.
        return Run({"pw-cli", "ls", "Metadata"}).out.find("metadata.name = \"default\"") != std::string::npos;
    });
}

void DesktopSession::StartScreen()
{
    std::string swayConfig = "xwayland disable\n"
                             "default_border none\n"
                             "output HEADLESS-1 resolution " + std::to_string(options.width) + "x" +
                             std::to_string(options.height) + " position 0,0 bg " + background + " solid_color\n";
    // The caller's lines come last, after the output has been set up.
    for (const std::string& line : options.swayConfig) swayConfig += line + "\n";
    const std::string swayConfigFile = directory.File("sway.conf");
    WriteFile(swayConfigFile, swayConfig);
    std::vector<std::string> sway = {"sway", "-c", swayConfigFile};
    if (geteuid() == 0) {
        const std::string user = std::to_string(swayUser);
        // The command becomes "unshare --user --map-user=4242 --map-group=4242 sway -c ...".
        // unshare replaces itself with sway, so the launched process is still the one to signal.
        sway.insert(sway.begin(), {"unshare", "--user", "--map-user=" + user, "--map-group=" + user});
    }
    // Headless and without input devices, sway needs no hardware; pixman renders on the CPU, so no
    // GPU is needed either.
    if (!Launch("sway", sway, {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"})) return;
    if (!WaitUntil("sway's Wayland socket", [&] {
            // sway picks the number in the socket's name itself, so it is looked up. Storing it
            // here is what puts it into Environment() for the later clients.
            waylandDisplay = FindEntry(runtimeDir, "wayland-", ".lock");
            return !waylandDisplay.empty();
        })) {
        return;
    }
    if (!WaitUntil("sway's output", [&] {
            return Run({"swaymsg", "-t", "get_outputs"}).out.find("HEADLESS-1") != std::string::npos;
        })) {
        return;
    }

    // The bus activates nothing, so the back end and the permission store must own their names
    // before the portal that calls them starts.
    if (!StartCastBackend()) return;
    // Where the portal keeps the grants that a restore token names.
    if (!Launch("xdg-permission-store", {"/usr/libexec/xdg-permission-store"}) ||
        !WaitUntil("xdg-permission-store", [&] { return BusHasName("org.freedesktop.impl.portal.PermissionStore"); })) {
        return;
    }
    if (!Launch("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"})) return;
    // Reading a property of the ScreenCast interface proves more than an owned bus name: it works
    // only once the portal offers that interface.
    WaitUntil("the ScreenCast portal", [&] {
        return Run({"dbus-send", "--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                    "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                    "string:org.freedesktop.portal.ScreenCast", "string:version"})
                   .ExitCode() == 0;
    });
}

bool DesktopSession::StartCastBackend()
{
    const std::string castConfig = directory.File("xdpw.conf");
    // Written anew at each start, so a changed options.castOutput takes effect on a restart. The
    // 30 here is the maximum frame rate the cast test expects.
    WriteFile(castConfig, "[screencast]\noutput_name=" + options.castOutput + "\nchooser_type=none\nmax_fps=30\n");
    // Without a chooser the back end grants no persistence unless told to.
    std::vector<std::string> castEnvironment = {"XDPW_PERSIST_MODE=permanent"};
    if (options.screenCopyHelper && CastBackendNeedsHelper()) {
        castEnvironment.push_back(std::string("LD_PRELOAD=") + QUOLIN_SCREENCOPY_HELPER);
    }
    return Launch("xdg-desktop-portal-wlr", {"/usr/libexec/xdg-desktop-portal-wlr", "-l", "INFO", "-c", castConfig},
                  castEnvironment) &&
           WaitUntil("xdg-desktop-portal-wlr", [&] { return BusHasName("org.freedesktop.impl.portal.desktop.wlr"); });
}

bool DesktopSession::RestartCastBackend(const std::string& castOutput)
{
    // The old process has to go first: while it owned the bus name, the wait in StartCastBackend()
    // would take it for the new one.
    StopDaemon("xdg-desktop-portal-wlr");
    options.castOutput = castOutput;
    return StartCastBackend();
}

bool DesktopSession::RedrawBackground() const
{
    // The same colour as in sway's configuration, so tests that compare pixels hold before and
    // after.
    return Run({"swaymsg", "output", "HEADLESS-1", "bg", background, "solid_color"}).ExitCode() == 0;
}

bool DesktopSession::Launch(const std::string& name, const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnvironment)
{
    std::vector<std::string> environment = Environment();
    // LD_PRELOAD can now be in the list twice, empty from Environment() and then with the cast
    // helper's path, which has to stay the later one.
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // A test process that dies (a sanitizer's halt, a crash) takes its daemons with it.
    std::vector<std::string> guarded = {"setpriv", "--pdeathsig", "TERM"};
    // setpriv replaces itself with the daemon, so signals reach the daemon directly. The death
    // signal is tied to the thread that forked the child, so that thread must outlive the session.
    guarded.insert(guarded.end(), argv.begin(), argv.end());
    try {
        // Success means only that setpriv started. A missing daemon program shows up later, as a
        // wait that times out.
        daemons.push_back({name, std::make_unique<ChildProcess>(guarded, environment)});
    } catch (const std::exception& error) {
        problem = name + " cannot start: " + error.what();
        return false;
    }
    return true;
}

bool DesktopSession::WaitUntil(const std::string& what, const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    // The deadline is looked at only after a failed try, so ready() runs at least once, and a slow
    // command inside it can stretch the wait beyond 10 s.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            problem = "No answer from " + what + " within " + std::to_string(startTimeout.count()) + " s";
            // The cause may lie in another daemon than the one waited for, so the error output of
            // all of them is added.
            for (const Daemon& daemon : daemons) problem += "\n--- " + daemon.name + ":\n" + Tail(daemon.process->Err());
            return false;
        }
        // Polling another process's start-up: nothing of it can signal us.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool DesktopSession::BusHasName(const std::string& name) const
{
    // NameHasOwner is answered by the bus itself, so a daemon that hangs still counts as present
    // while it is connected.
    const ProcessResult reply =
        Run({"dbus-send", "--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return reply.out.find("boolean true") != std::string::npos;
}

void DesktopSession::WriteFile(const std::string& path, const std::string& text) const
{
    std::ofstream file(path);
    file << text;
    // During construction this ends up in Problem(); from RestartCastBackend() it reaches the
    // caller as an exception.
    if (!file) throw std::runtime_error("Cannot write " + path);
}

}  // namespace Quolin::Test
