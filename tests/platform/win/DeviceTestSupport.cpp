/*
 * Runs a private PulseAudio daemon for device tests and drives the Qt event loop for a bounded
 * time. PulseServer's constructor makes a temporary directory and points the environment at it,
 * Start forks the daemon and polls its socket, and the destructor stops it before deleting the
 * directory. The pactl methods go through a shell command to the same address and parse its text.
 * The environment changes apply to the whole process and outlast the object.
 */
#include "tests/platform/win/DeviceTestSupport.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "platform/win/FakeWindow.h"

namespace Quolin::Test {
namespace {

// Connects rather than looking for the socket file, since the file alone does not show that anyone
// listens. The zeroed address and the size less one keep sun_path terminated; the path used here
// has 32 characters, well within it.
bool Accepts(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That also
// reaps the child, so after true the caller must forget the pid.
bool Exited(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// For text without a single quote of its own, which would end the quoting early.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

PulseServer::PulseServer()
{
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/capture-pulse-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    directory = made;
    for (const char* sub : {"run", "home", "config"}) std::filesystem::create_directories(directory + "/" + sub);
    address = "unix:" + directory + "/native";
    // The clients of this process: the test's own server, and no cookie or configuration
    // written to the real home.
    setenv("PULSE_SERVER", address.c_str(), 1);
    setenv("HOME", (directory + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (directory + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (directory + "/run").c_str(), 1);
}

PulseServer::~PulseServer()
{
    // The daemon has its socket and log in the directory, so it must be gone first. The error_code
    // overload then keeps a failed removal from throwing out of the destructor.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

::testing::AssertionResult PulseServer::Start(const std::vector<std::string>& modules)
{
    if (pid > 0) return ::testing::AssertionFailure() << "already started";
    const std::string socketPath = directory + "/native";
    std::vector<std::string> arguments = {
        "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
        "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=error",
        "-L", "module-native-protocol-unix socket=" + socketPath + " auth-anonymous=1"};
    for (const std::string& module : modules) {
        arguments.push_back("-L");
        arguments.push_back(module);
    }
    std::vector<std::string> environment = {
        "HOME=" + directory + "/home", "XDG_RUNTIME_DIR=" + directory + "/run",
        "XDG_CONFIG_HOME=" + directory + "/config",
        // No session bus: the daemon must not try to start one.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + directory + "/no-bus"};
    if (const char* path = getenv("PATH")) environment.push_back(std::string("PATH=") + path);

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of arguments and environment, so neither vector may
    // change before the fork. A null pointer ends each list.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string logPath = directory + "/daemon.log";

    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (pid == 0) {
        // The daemon has no idle exit: it goes with the test process however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; the
        // changed parent pid reveals that case.
        if (getppid() != parent) _exit(1);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log >= 0) {
            // The copies made by dup2 do not inherit O_CLOEXEC, so the daemon keeps its output
            // while log itself closes at exec.
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execvpe("pulseaudio", argv.data(), envp.data());
        // Reached only when exec fails. _exit leaves the parent's copied stdio buffers and exit
        // handlers alone, and the parent's loop then sees the child as exited.
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before connecting, so a daemon that dies early is reported at once with its log
        // instead of after 10 s. Exited has reaped it, hence the reset of pid: Stop must not
        // signal a number the system may reuse.
        if (Exited(pid)) {
            pid = -1;
            std::ifstream log(logPath);
            std::stringstream text;
            text << log.rdbuf();
            return ::testing::AssertionFailure() << "pulseaudio exited at start:\n" << text.str();
        }
        if (Accepts(socketPath)) return ::testing::AssertionSuccess();
        // Polling a process's start-up has no handshake to wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid stays set here, so Stop or the destructor still ends the slow daemon.
    return ::testing::AssertionFailure() << "pulseaudio did not accept connections within 10 s";
}

void PulseServer::Stop()
{
    // More than a shortcut: kill with a pid of -1 would signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool exited = false;
    while (!(exited = Exited(pid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
        // SIGKILL cannot be caught or ignored, so the wait after it can block without a deadline.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::string PulseServer::Pactl(const std::string& arguments) const
{
    // Only the address is quoted; arguments reach the shell as they are, so that they can hold
    // several words.
    const std::string command = "timeout 10 pactl -s " + Quoted(address) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string output;
    std::array<char, 512> buffer;
    size_t read;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
    // A non-zero status, such as 124 when timeout ends pactl, discards even partial output. An
    // empty result can therefore also mean that a successful command printed nothing.
    return pclose(pipe) == 0 ? output : "";
}

int PulseServer::LoadNullSink(const std::string& name) const
{
    const std::string output = Pactl("load-module module-null-sink sink_name=" + name);
    return output.empty() ? -1 : std::atoi(output.c_str());
}

bool PulseServer::UnloadModule(int index) const
{
    // pactl prints nothing on success; a failure makes Pactl's output empty as well, so the
    // module list tells which it was.
    Pactl("unload-module " + std::to_string(index));
    std::istringstream modules(Pactl("list short modules"));
    std::string line;
    while (std::getline(modules, line)) {
        // atoi stops at the tab after the index, so a line beginning "23", tab, "module-null-sink"
        // gives 23.
        if (std::atoi(line.c_str()) == index) return false;
    }
    return true;
}

std::vector<std::string> PulseServer::ClientNames() const
{
    std::vector<std::string> names;
    std::istringstream clients(Pactl("list short clients"));
    std::string line;
    while (std::getline(clients, line)) {
        // index <tab> driver <tab> name
        const size_t last = line.rfind('\t');
        if (last != std::string::npos) names.push_back(line.substr(last + 1));
    }
    return names;
}

void PointPulseClientsNowhere() { setenv("PULSE_SERVER", "unix:/nonexistent/capture-test/native", 1); }

void QuietDevicesTest::SetUp()
{
    EnsureQtApplication();
    Util::FakeWindow::SetDeviceEventSource("none");
    PointPulseClientsNowhere();
}

void QuietDevicesTest::TearDown() { Util::FakeWindow::SetDeviceEventSource(""); }

void EnsureQtApplication()
{
    if (QCoreApplication::instance()) return;
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // are static. The application itself is never deleted.
    static int argc = 1;
    static char name[] = "capture-tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // When done() already holds, no event is processed at all.
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    // The poll runs on the calling thread between events, so done() may read what that thread's
    // handlers write without a lock. It is called many times and should have no side effects.
    poll.start(2);
    // With loop as the context object, a timeout still pending when this function returns is
    // dropped along with the loop.
    QTimer::singleShot(static_cast<int>(timeout.count()), &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more, so a condition that came true just as the time ran out still counts.
    return done();
}

void SpinFor(std::chrono::milliseconds span)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(span.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace Quolin::Test
