/*
 * Runs each monitor as one thread that sleeps in poll and turns any sign of change into a fresh
 * listing of all devices. Watch callbacks and the destructor reach that thread by writing to an
 * eventfd, while uevents have a descriptor of their own. Each listing is compared with the stored
 * one under listMutex, and observers hear the difference after the lock is released. The two
 * factory functions at the end differ only in the Config they fill in: what to listen to and how
 * to list.
 */
#include "backend/DeviceMonitors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include <glog/logging.h>

#include "backend/DeviceCatalog.h"
#include "backend/PipeWireCatalog.h"
#include "backend/PipeWireNodeWatch.h"
#include "backend/PulseSources.h"
#include "platform/linux/uevent/UeventMonitor.h"

namespace Quolin::Backend {

namespace {

constexpr std::chrono::milliseconds PULSE_LIST_TIMEOUT(2000);
// How often a monitor looks whether the PipeWire daemon went away or came back, which no event
// of its says.
constexpr int PIPEWIRE_RECHECK_MS = 1000;

// What makes two listings name the same device: a node that now holds another camera is a
// removal and an addition.
std::string Identity(const Grabix::ICaptureDevice& device)
{
    // The name is part of the key because a node's path can be reused: "v4l2:/dev/video0" with
    // name A and then with name B gives two keys, hence one removal and one addition.
    return device.GetId() + '\n' + device.GetName();
}

const char* Text(const char* text)
{
    // Streaming a null char pointer is undefined, so a missing field is logged as empty text.
    return text ? text : "";
}

}  // namespace

boost::intrusive_ptr<BackendDeviceMonitor> BackendDeviceMonitor::Create(Config config)
{
    return new BackendDeviceMonitor(std::move(config));
}

BackendDeviceMonitor::BackendDeviceMonitor(Config configIn) : config(std::move(configIn))
{
    // Non-blocking, so that a callback writing to a full counter returns at once instead of
    // stalling its own thread.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot make a wake-up for a device monitor");
    }
    try {
        OpenUevents();
        if (config.watchPulse) {
            pulse = std::make_unique<PulseSourceWatch>([this] { Wake(); });
            // The outcome is not used: creation goes on after at most 2000 ms, whether or not the
            // server has listed its sources.
            pulse->WaitListed(PULSE_LIST_TIMEOUT);
        }
        if (config.pipewireScan) pipewire = std::make_unique<PipeWireNodeWatch>([this] { Wake(); });
        devices = ScanAll();
        // Started last, so the first listing needs no lock. A wake-up that arrives during that
        // listing stays in the eventfd counter, and the thread's first poll returns at once for
        // it.
        watcher = std::thread([this] { Watch(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        ReleaseSources();
        throw;
    }
}

BackendDeviceMonitor::~BackendDeviceMonitor()
{
    // Set before the wake-up, so the woken thread finds it true. The join must come before the
    // sources are released, since Watch still uses them.
    stopping = true;
    Wake();
    watcher.join();
    ReleaseSources();
}

void BackendDeviceMonitor::ReleaseSources()
{
    // The watches' callbacks wake this monitor: end them before the wake-up goes.
    pipewire.reset();
    pulse.reset();
    uevents.reset();
    close(wakeFd);
}

void BackendDeviceMonitor::OpenUevents()
{
    if (config.subsystems.empty()) return;
    try {
        uevents = std::make_unique<Linux::UeventMonitor>(Linux::UeventMonitor::DefaultSource(), config.subsystems);
    } catch (const Linux::UeventError& error) {
        if (error.step == Linux::UeventError::Step::Context) {
            LOG(WARNING) << "Device monitor: no udev context; devices that come and go are not seen";
        } else {
            LOG(WARNING) << "Device monitor: cannot listen to uevents; devices that come and go are not seen";
        }
    }
}

void BackendDeviceMonitor::Wake()
{
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof(one));
}

void BackendDeviceMonitor::Watch()
{
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {uevents ? uevents->Fd() : -1, POLLIN, 0}};
    while (!stopping) {
        // Without PipeWire nothing needs a periodic look, and -1 sleeps until a descriptor is
        // ready.
        const int ready = poll(fds, uevents ? 2 : 1, pipewire ? PIPEWIRE_RECHECK_MS : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG(ERROR) << "Device monitor: poll failed: " << std::strerror(errno);
            return;
        }
        // Poll returns 0 only on a timeout, and a timeout is set only when pipewire exists, so the
        // pointer is not null here.
        bool changed = ready == 0 && pipewire->Recheck();
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the counter to zero; otherwise poll would keep returning at once.
            // Three wake-ups before this read cost one rescan.
            [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof(count));
            changed = true;
        }
        if (uevents && (fds[1].revents & POLLIN)) {
            // Events the kernel dropped were changes too, of devices nobody can name.
            const bool overflowed = uevents->Drain([&changed](const Linux::Uevent& event) {
                VLOG(30) << "Device monitor: uevent " << Text(event.action) << " " << Text(event.syspath);
                changed = true;
                return true;
            });
            changed = changed || overflowed;
        }
        // Checked again because the destructor's own wake-up also sets changed, and a last scan
        // would only delay the join.
        if (changed && !stopping) Rescan();
    }
}

DeviceList BackendDeviceMonitor::ScanAll() const
{
    DeviceList present = config.scan(pulse ? pulse->Sources() : std::vector<PulseSource>());
    if (pipewire) {
        for (auto& device : config.pipewireScan(pipewire->Nodes())) present.push_back(std::move(device));
    }
    return present;
}

void BackendDeviceMonitor::Rescan()
{
    // Scanned before the lock is taken, so GetDevices never waits for drivers or servers.
    DeviceList present = ScanAll();
    DeviceList added, removed;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        std::map<std::string, bool> before, after;
        for (const auto& device : devices) before[Identity(*device)] = true;
        for (const auto& device : present) after[Identity(*device)] = true;
        // With A and B stored and B and C present, A is removed and C added. B is not reported,
        // though its stored object is replaced by the new one.
        for (const auto& device : devices) {
            if (!after.count(Identity(*device))) removed.push_back(device);
        }
        for (const auto& device : present) {
            if (!before.count(Identity(*device))) added.push_back(device);
        }
        devices = std::move(present);
    }
    // Called without listMutex, which is not recursive: an observer may call GetDevices from its
    // report and sees the new list.
    for (const auto& device : removed) Notify(&Grabix::IDeviceMonitorObserver::OnDeviceRemoved, device);
    for (const auto& device : added) Notify(&Grabix::IDeviceMonitorObserver::OnDeviceAdded, device);
}

DeviceList BackendDeviceMonitor::GetDevices(int /*selector*/)
{
    std::lock_guard<std::mutex> lock(listMutex);
    // The caller gets a copy whose references keep the devices alive after a later rescan drops
    // them.
    return devices;
}

boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateVideoDeviceMonitor(const std::string& implName)
{
    const char* display = std::getenv("DISPLAY");
    boost::intrusive_ptr<Device> screen = display ? Catalog::X11Device(display) : nullptr;
    std::string noPortal;
    boost::intrusive_ptr<Device> portalScreen = Catalog::PortalScreen(noPortal);
    if (!portalScreen) VLOG(30) << "Device monitor: " << noPortal;
    BackendDeviceMonitor::Config config;
    config.implName = implName;
    config.subsystems = {"video4linux"};
    // Both screens are captured, so every scan lists the same objects and makes no new connection
    // to the display or the portal.
    config.scan = [screen, portalScreen](const std::vector<PulseSource>&) {
        DeviceList devices{Catalog::TestPattern()};
        for (auto& camera : Catalog::V4l2Devices()) devices.push_back(std::move(camera));
        if (screen) devices.push_back(screen);
        if (portalScreen) devices.push_back(portalScreen);
        return devices;
    };
    config.pipewireScan = [](const std::vector<Linux::PipeWireNode>& nodes) {
        const auto sources = Catalog::PipeWireDevices(nodes, Grabix::DeviceKind::Video);
        return DeviceList(sources.begin(), sources.end());
    };
    return BackendDeviceMonitor::Create(std::move(config));
}

boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateAudioDeviceMonitor(const std::string& implName)
{
    BackendDeviceMonitor::Config config;
    config.implName = implName;
    config.subsystems = {"sound"};
    // Makes the constructor start the PulseAudio watch, whose sources ScanAll then hands to the
    // scan below.
    config.watchPulse = true;
    config.scan = [](const std::vector<PulseSource>& pulseSources) {
        DeviceList devices{Catalog::TestTone()};
        for (auto& card : Catalog::AlsaDevices()) devices.push_back(std::move(card));
        for (const PulseSource& source : pulseSources) {
            devices.push_back(Catalog::PulseDevice(source.name, source.description));
        }
        return devices;
    };
    config.pipewireScan = [](const std::vector<Linux::PipeWireNode>& nodes) {
        const auto sources = Catalog::PipeWireDevices(nodes, Grabix::DeviceKind::Audio);
        return DeviceList(sources.begin(), sources.end());
    };
    return BackendDeviceMonitor::Create(std::move(config));
}

}  // namespace Quolin::Backend
