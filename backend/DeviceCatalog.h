#pragma once
// The back end's catalogue: which devices are present now, found the way each
// implementation finds them. Each function asks the system afresh and keeps nothing; all of
// them may run on any thread at once.
//
//   for (const auto& camera : Catalog::V4l2Devices()) ...
//   auto screen = Catalog::X11Device(":0");   // null when the display cannot be reached

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"

namespace Quolin::Backend::Catalog {

// Identifier prefixes, one per implementation ("v4l2:" of "v4l2:/dev/video0").
extern const std::string TEST_PATTERN_ID;
extern const std::string TEST_TONE_ID;

// The generated picture and tone; always present.
boost::intrusive_ptr<Device> TestPattern();
boost::intrusive_ptr<Device> TestTone();

// The video capture nodes /dev/video* (in name order) with the modes their drivers report;
// nodes that capture nothing (metadata, output, codecs) are left out.
std::vector<boost::intrusive_ptr<Device>> V4l2Devices();
// The node at path, or null when it is not a video capture node.
boost::intrusive_ptr<Device> V4l2Device(const std::string& path);

// The ALSA cards that have a capture PCM, from /proc/asound.
std::vector<boost::intrusive_ptr<Device>> AlsaDevices();
// Card number card, or null when it is missing or captures nothing.
boost::intrusive_ptr<Device> AlsaDevice(int card);

// The screen of the X11 display, or null when it cannot be reached. Connects to the display
// to learn the screen's size.
boost::intrusive_ptr<Device> X11Device(const std::string& display);

// A device of a PulseAudio source.
boost::intrusive_ptr<Device> PulseDevice(const std::string& name, const std::string& description);

// Whichever of the above id names, or a device of PipeWire or the portal (PipeWireCatalog.h),
// present now; null when there is none. PulseAudio sources and PipeWire nodes are looked up on
// the server the environment names.
boost::intrusive_ptr<Device> Find(const std::string& id);
// The same, saying in problem, where it can say more than that there is no such device, what
// is missing in one line that names the device ("pipewire:cam: no PipeWire daemon: ...").
boost::intrusive_ptr<Device> Find(const std::string& id, std::string& problem);

}  // namespace Quolin::Backend::Catalog
