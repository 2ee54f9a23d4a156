#pragma once
// The sound devices by the names users know, resolved to the device they name now:
//   default           the sound server's default source (the microphone the desktop records)
//   desktop           the monitor of its default sink (what the desktop plays)
//   pulse:default     the same on the PulseAudio server (PipeWire's pulse server too)
//   pulse:desktop
//   pipewire:default  the same on the PipeWire daemon, as its session manager names them
//   pipewire:desktop
// The bare names ask the PulseAudio server, or, where none answers, the PipeWire daemon. The
// device found is the one named now, by its own id ("pulse:alsa_input.usb-mic"): a recording
// keeps to it when the default changes later.
//
//   std::string problem;
//   auto microphone = Catalog::SoundDefault("default", problem);   // null: problem says why
//
// Threads: any, several at once; each call asks the server afresh.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"

namespace Quolin::Backend::Catalog {

extern const std::string DEFAULT_SOUND;  // "default"
extern const std::string DESKTOP_SOUND;  // "desktop"

// Whether id is one of the names above.
bool IsSoundDefault(const std::string& id);
// The device id names now; null, with problem set in one line that names id, when the server
// is missing or names no such device.
boost::intrusive_ptr<Device> SoundDefault(const std::string& id, std::string& problem);

}  // namespace Quolin::Backend::Catalog
