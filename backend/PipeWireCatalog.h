#pragma once
// The back end's devices of PipeWire and of the desktop portal, as the catalogue and the device
// monitors list them and the device reader finds their nodes again:
//   pipewire:NAME          the node whose node.name is NAME: a Video/Source (a camera, a screen
//                          cast) or an Audio/Source (a microphone)
//   pipewire:NAME.monitor  what the Audio/Sink NAME plays
//   pipewire:#SERIAL       the node whose object.serial is SERIAL (listed so where a name is
//                          missing or taken by an earlier node)
//   portal:screen          the screen, through the desktop portal's ScreenCast interface
//
//   std::string problem;
//   auto camera = Catalog::PipeWireDevice("testcam", problem);   // null: problem says why
//   for (auto& device : Catalog::PipeWireDevices(registry.Nodes(), Grabix::DeviceKind::Audio)) ...
//
// A problem is one line that names the device and what is missing: "pipewire:testsink: the
// PipeWire node 'testsink' is an Audio/Sink, not a source; pipewire:testsink.monitor records
// what it plays".
//
// Threads: any, several at once. PipeWireDevice and PortalScreen ask the daemon or the bus
// afresh on each call; PortalScreen needs a QCoreApplication and asks the user nothing.

#include <optional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"
#include "platform/linux/pipewire/PipeWireRegistry.h"

namespace Quolin::Backend::Catalog {

extern const std::string PORTAL_SCREEN_ID;

// The devices of kind among nodes, in their order: Video/Source nodes for video; Audio/Source
// nodes and the monitors of Audio/Sink nodes for audio.
std::vector<boost::intrusive_ptr<Device>> PipeWireDevices(const std::vector<Linux::PipeWireNode>& nodes,
                                                          Grabix::DeviceKind kind);

// The node an address (the part of the id after "pipewire:") names among nodes.
struct PipeWireChoice {
    Linux::PipeWireNode node;
    bool sinkMonitor = false;  // what the Audio/Sink node plays
};
// none, with problem set, when address names no source.
std::optional<PipeWireChoice> ChoosePipeWireNode(const std::vector<Linux::PipeWireNode>& nodes,
                                                 const std::string& address, std::string& problem);

// The device address names on the default daemon; null, with problem set, when there is no
// daemon or it has no such source.
boost::intrusive_ptr<Device> PipeWireDevice(const std::string& address, std::string& problem);

// The screen, when a desktop portal on the session bus can cast one; null, with problem set,
// otherwise.
boost::intrusive_ptr<Device> PortalScreen(std::string& problem);

}  // namespace Quolin::Backend::Catalog
