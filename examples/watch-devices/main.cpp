// watch-devices: lists the devices of the reference back end, then prints every change as it
// comes, through the capture plug-in's device listener and a device monitor.
//
//   watch-devices        # until Ctrl-C
//   watch-devices 10     # for 10 s
//
// Lines, tab-separated: "present", "added" or "removed", then the device's id, kind and name
// (the monitor's reports: each device that comes or goes, a PulseAudio sink's monitor or a
// PipeWire node among them); "devices changed" (the listener's: something changed, at most
// every 200 ms, without saying what).
//
// Threads: the listener reports on the main thread, whose Qt event loop runs its timer; the
// monitor reports on the back end's threads, and each line is posted to the main thread so
// that lines never mix.

#include <cstdlib>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QTimer>
#include <glog/logging.h>

#include <backend/CaptureBackend.h>
#include <hostsupport/Plugin.h>
#include <hostsupport/Poster.h>
#include <hostsupport/Registry.h>

using namespace Quolin;
using boost::intrusive_ptr;

class Watch final : private Grabix::IDeviceListenerObserver, private Grabix::IDeviceMonitorObserver {
public:
    Watch(intrusive_ptr<Grabix::IDeviceListener> listener, intrusive_ptr<Grabix::IDeviceMonitor> monitor)
        : listener(std::move(listener)), monitor(std::move(monitor))
    {
        // Subscribed before listing: a device that comes meanwhile is reported, not missed.
        if (this->listener) this->listener->Subscribe(this);
        this->monitor->Subscribe(this);
        for (const auto& device : this->monitor->GetDevices(0)) std::cout << Line("present", device) << std::endl;
    }
    ~Watch() override
    {
        // Once Unsubscribe returns, no report reaches this object; lines posted meanwhile go
        // with the poster, which goes first.
        monitor->Unsubscribe(this);
        if (listener) listener->Unsubscribe(this);
    }

private:
    static std::string Line(const char* what, const intrusive_ptr<Grabix::ICaptureDevice>& device)
    {
        return std::string(what) + '\t' + device->GetId() + '\t' +
               (device->GetKind() == Grabix::DeviceKind::Video ? "video" : "audio") + '\t' + device->GetName();
    }

    // The listener's report, on the main thread.
    void OnDeviceChanged(const std::string&) override { std::cout << "devices changed" << std::endl; }
    // The monitor's, on a back-end thread.
    void OnDeviceAdded(const intrusive_ptr<Grabix::ICaptureDevice>& device) override { Print(Line("added", device)); }
    void OnDeviceRemoved(const intrusive_ptr<Grabix::ICaptureDevice>& device) override
    {
        Print(Line("removed", device));
    }
    void Print(std::string line) const
    {
        poster.Post([line = std::move(line)] { std::cout << line << std::endl; });
    }

    const intrusive_ptr<Grabix::IDeviceListener> listener;
    const intrusive_ptr<Grabix::IDeviceMonitor> monitor;
    HostSupport::Poster poster;
};

int main(int argc, char** argv)
{
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
    if (argc > 2 || (argc == 2 && seconds <= 0)) {
        std::cerr << "usage: watch-devices [SECONDS]   (until Ctrl-C without)" << std::endl;
        return 2;
    }
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    QCoreApplication app(argc, argv);
    try {
        HostSupport::Registry registry;
        HostSupport::Plugin plugin;
        plugin.Register(registry);  // here, on the thread of the event loop: the listener lives here
        const auto backEnd = Backend::CreateBackendFactory();
        Watch watch(registry.GetDeviceListener(), registry.CreateDeviceMonitor(backEnd));
        if (seconds > 0) QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
        return app.exec();
    } catch (const std::exception& error) {
        std::cerr << "watch-devices: " << error.what() << std::endl;
        return 1;
    }
}
