/*
 * Opens a libudev monitor on one netlink source, narrows it to the wanted subsystems and hands the
 * events that have arrived to a callback. The constructor either completes every step or releases
 * what it made and throws. Drain then reads until the socket is empty or the callback stops it,
 * remembering whether events were lost.
 */
#include "platform/linux/uevent/UeventMonitor.h"

#include <cerrno>

#include <unistd.h>

#include <libudev.h>

namespace Quolin::Linux {

UeventError::UeventError(Step step, int error, const std::string& what)
    : std::system_error(error, std::generic_category(), what), step(step)
{
}

std::string UeventMonitor::DefaultSource()
{
    return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
}

UeventMonitor::UeventMonitor(const std::string& source, const std::vector<std::string>& subsystems)
{
    context = udev_new();
    if (!context) throw UeventError(UeventError::Step::Context, errno, "Cannot make a udev context");
    // libudev's calls return the error as a negative number, but for the one that makes the
    // monitor, which leaves it in errno.
    monitor = udev_monitor_new_from_netlink(context, source.c_str());
    int result = monitor ? 0 : -errno;
    for (const std::string& subsystem : subsystems) {
        // The first failure skips the remaining steps, so result still holds its error when the
        // exception is made.
        if (monitor && result >= 0) {
            result = udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem.c_str(), nullptr);
        }
    }
    if (monitor && result >= 0) result = udev_monitor_enable_receiving(monitor);
    if (!monitor || result < 0) {
        // The destructor does not run for a constructor that throws, so both objects are released
        // here.
        if (monitor) udev_monitor_unref(monitor);
        udev_unref(context);
        throw UeventError(UeventError::Step::Monitor, -result, "Cannot listen to the \"" + source + "\" uevents");
    }
}

UeventMonitor::~UeventMonitor()
{
    udev_monitor_unref(monitor);
    udev_unref(context);
}

int UeventMonitor::Fd() const
{
    return udev_monitor_get_fd(monitor);
}

void UeventMonitor::SetReceiveBufferSize(int bytes)
{
    const int result = udev_monitor_set_receive_buffer_size(monitor, bytes);
    if (result < 0) throw UeventError(UeventError::Step::Monitor, -result, "Cannot size the uevent socket");
}

bool UeventMonitor::Drain(const std::function<bool(const Uevent& event)>& onEvent)
{
    bool overflowed = false;
    for (;;) {
        // Null means either an empty socket or an error, told apart by errno alone. A stale
        // ENOBUFS would pass for another overflow and keep the loop going.
        errno = 0;
        udev_device* device = udev_monitor_receive_device(monitor);
        if (!device) {
            // The kernel dropped events that did not fit the socket; the ones after them follow.
            if (errno == ENOBUFS) {
                overflowed = true;
                continue;
            }
            return overflowed;
        }
        // Both texts belong to device, so it is released only after the callback has returned.
        const bool more = onEvent(Uevent{udev_device_get_action(device), udev_device_get_syspath(device)});
        udev_device_unref(device);
        // Events not yet read stay in the socket for the next Drain.
        if (!more) return overflowed;
    }
}

}  // namespace Quolin::Linux
