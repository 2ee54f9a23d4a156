/*
 * Prints what can be captured as text on stdout: the devices, or one video device's frame sizes
 * with their rates. Both functions query the back end they are given, write one line per entry,
 * flush at the end and return 0; an unsuitable device id ends in a UsageError instead. Rates pass
 * through StandardRate, which ParseFrameRate also applies to a decimal, so a listing and --rate
 * agree on the NTSC rates.
 */
#include "host/Commands.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "host/FrameRates.h"

namespace Quolin::Host {

int ListDevices(HostSupport::Registry& registry, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd)
{
    // Through the plug-in's composite monitor: video devices, then audio devices.
    auto monitor = registry.CreateDeviceMonitor(backEnd);
    for (const auto& device : monitor->GetDevices(0)) {
        std::cout << device->GetId() << '\t' << (device->GetKind() == Grabix::DeviceKind::Video ? "video" : "audio")
                  << '\t' << device->GetImplName() << '\t' << device->GetName() << '\n';
    }
    // The names users know, with the device each names now (a recording resolves them as it starts).
    for (const auto& [alias, what] : {std::pair{"default", "the default source"}, std::pair{"desktop", "what the desktop plays"}}) {
        // An alias that names no device at the moment gets no line.
        if (const auto device = backEnd->FindDevice(alias)) {
            std::cout << alias << "\taudio\t" << device->GetImplName() << '\t' << what << ": " << device->GetName() << " ("
                      << device->GetId() << ")\n";
        }
    }
    std::cout << std::flush;
    return 0;
}

int ListModes(const std::string& id, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd)
{
    auto device = backEnd->FindDevice(id);
    if (!device) {
        // The back end's own reason is preferred; an empty one falls back to the plain message.
        const std::string why = backEnd->WhyAbsent(id);
        throw UsageError((why.empty() ? "no device '" + id + "'" : why) + " (see --list-devices)");
    }
    if (device->GetKind() != Grabix::DeviceKind::Video) throw UsageError("'" + id + "' is not a video device");
    Grabix::VideoCaptureSettingsFilter::Modes modes;
    for (const auto& range : device->GetVideoModes()) {
        Grabix::VideoCaptureSettingsFilter::Process(range.width, range.height, range.frameRates, modes);
    }
    // The note goes to stderr, so stdout stays empty for whoever reads the list, and the exit code
    // is still 0.
    if (modes.empty()) std::cerr << "capture-record: " << id << " reports no modes" << std::endl;
    for (const auto& [size, rates] : modes) {
        std::cout << size.first << "x" << size.second << ":";
        const char* separator = " ";
        // The decimals the filter offers for the NTSC rates (23.97 and 23.976 alike) are the
        // one rate the device has.
        std::vector<Core::Rational> shown;
        for (const auto& rate : rates) {
            // 2397/100 and 2997/125 both lie within 0.01 of 24000/1001, so the second is skipped
            // and the size shows one "23.976 (24000/1001)".
            const Core::Rational standard = StandardRate(rate);
            if (std::find(shown.begin(), shown.end(), standard) != shown.end()) continue;
            shown.push_back(standard);
            std::cout << separator << RateText(standard);
            separator = ", ";
        }
        std::cout << '\n';
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace Quolin::Host
