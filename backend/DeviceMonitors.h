#pragma once
// The back end's two device monitors: one for video devices, one for audio devices. Each
// keeps the list of its devices present and reports every device that comes or goes.
//
//   auto video = CreateVideoDeviceMonitor(implName);   // test:pattern, cameras, the X11 screen
//   video->Subscribe(&observer);                       // OnDeviceAdded / OnDeviceRemoved
//   auto present = video->GetDevices(0);
//   video->Unsubscribe(&observer);                     // no report reaches observer after this
//
// A monitor learns of changes from kernel or udev events of its subsystems (video4linux;
// sound), for audio from the PulseAudio server's source events, and from the PipeWire daemon's
// nodes that come and go (looking for a daemon that went away once a second); on each it lists
// its devices afresh and reports the difference, removals first.
//
// Threads: GetDevices, GetImplName, Subscribe and Unsubscribe may be called from any thread.
// Reports arrive on the monitor's own thread, one at a time. Once Unsubscribe returns, no
// report reaches that observer (the observer list's guarantee). The last reference must not
// be released from inside a report.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IDeviceMonitor.h"
#include "platform/capture/ICaptureDevice.h"

namespace Quolin::Linux {
class UeventMonitor;
struct PipeWireNode;
}

namespace Quolin::Backend {

class PipeWireNodeWatch;
struct PulseSource;
class PulseSourceWatch;

using DeviceList = std::vector<boost::intrusive_ptr<Grabix::ICaptureDevice>>;

class BackendDeviceMonitor final : public virtual Grabix::IDeviceMonitor {
public:
    // Lists the devices present; pulseSources are the PulseAudio sources present (empty
    // unless the monitor watches PulseAudio).
    using Scan = std::function<DeviceList(const std::vector<PulseSource>& pulseSources)>;
    // The devices of the PipeWire nodes present.
    using PipeWireScan = std::function<DeviceList(const std::vector<Linux::PipeWireNode>& nodes)>;

    struct Config {
        std::string implName;
        // Subsystems whose uevents make the monitor look again; none: no uevents.
        std::vector<std::string> subsystems;
        bool watchPulse = false;
        Scan scan;
        // Watches PipeWire's nodes when set; its devices follow scan's.
        PipeWireScan pipewireScan;
    };

    // Lists the devices once (waiting up to 2 s for the PulseAudio server, if watched), then
    // watches. Throws std::system_error when the thread or its wake-up cannot be made; a
    // uevent source that cannot be opened is logged and done without.
    static boost::intrusive_ptr<BackendDeviceMonitor> Create(Config config);

    // selector is not looked at: every device present is listed, in the scan's order.
    DeviceList GetDevices(int selector) override;
    std::string GetImplName() override { return config.implName; }

private:
    explicit BackendDeviceMonitor(Config config);
    ~BackendDeviceMonitor() override;

    void OpenUevents();
    void ReleaseSources();
    void Watch();
    void Wake();
    void Rescan();
    DeviceList ScanAll() const;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const Config config;
    int wakeFd = -1;
    std::unique_ptr<Linux::UeventMonitor> uevents;  // null when uevents cannot be heard
    std::unique_ptr<PulseSourceWatch> pulse;
    std::unique_ptr<PipeWireNodeWatch> pipewire;

    std::mutex listMutex;
    DeviceList devices;  // guarded by listMutex

    std::atomic<bool> stopping{false};
    std::thread watcher;
};

// The monitor of video devices: test:pattern, the V4L2 capture nodes, the X11 screen of
// $DISPLAY when it is reachable and the portal's screen when a portal answers (both looked for
// once, at creation), and PipeWire's video sources.
boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateVideoDeviceMonitor(const std::string& implName);
// The monitor of audio devices: test:tone, the ALSA capture cards, the PulseAudio sources, and
// PipeWire's audio sources and sink monitors.
boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateAudioDeviceMonitor(const std::string& implName);

}  // namespace Quolin::Backend
