#pragma once
// UeventMonitor: the process's one client of the kernel's device events (uevents), read through
// libudev. Util::FakeWindow turns them into WM_DEVICECHANGE; the back end's device monitors look
// at their devices again on each.
//
//   UeventMonitor monitor(UeventMonitor::DefaultSource(), {"video4linux"});   // throws UeventError
//   poll on monitor.Fd() (or watch it with a QSocketNotifier), then:
//   const bool overflowed = monitor.Drain([](const Uevent& event) { ...; return true; });
//
// Which netlink source to read: udevd's "udev" events when udevd runs, otherwise the kernel's
// own "kernel" ones, which need no udevd. Without udevd the "udev" source opens fine and never
// delivers anything, so DefaultSource looks for udevd's control socket.
//
// THREADS
// One thread at a time: the monitor has no lock of its own. Any thread may make it and read it.

#include <functional>
#include <string>
#include <system_error>
#include <vector>

struct udev;
struct udev_monitor;

namespace Quolin::Linux {

// A monitor that cannot be opened: libudev has no context (Step::Context), or the netlink source
// cannot be opened, filtered or listened to (Step::Monitor). code() is the system's error.
class UeventError : public std::system_error {
public:
    enum class Step { Context, Monitor };
    UeventError(Step step, int error, const std::string& what);
    const Step step;
};

// One device event; the texts are valid during the call that hands it over only, and may be
// null.
struct Uevent {
    const char* action;   // "add", "remove", "change", "move", "bind", "unbind", ...
    const char* syspath;  // the device's path under /sys
};

class UeventMonitor {
public:
    // "udev" when udevd runs (/run/udev/control exists), otherwise "kernel".
    static std::string DefaultSource();

    // Listens to source's events, of the given subsystems only unless the list is empty. Throws
    // UeventError.
    explicit UeventMonitor(const std::string& source, const std::vector<std::string>& subsystems = {});
    ~UeventMonitor();
    UeventMonitor(const UeventMonitor&) = delete;
    UeventMonitor& operator=(const UeventMonitor&) = delete;

    // Readable while events wait.
    int Fd() const;

    // The socket's room for events not read yet, in bytes (the kernel keeps a minimum); libudev
    // gives it 128 MiB. For tests that overflow it. Throws UeventError.
    void SetReceiveBufferSize(int bytes);

    // Hands each event that has arrived to onEvent, without waiting for more, until none is left
    // or onEvent returns false. Returns true when the kernel dropped events that did not fit the
    // socket meanwhile (the ones after them are handed over): the caller has missed changes it
    // cannot name, and should look at everything again.
    bool Drain(const std::function<bool(const Uevent& event)>& onEvent);

private:
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
};

}  // namespace Quolin::Linux
