#pragma once
// capture-record's commands besides recording: listing devices and modes, and watching
// devices come and go.

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "host/Options.h"
#include "hostsupport/Registry.h"

namespace Quolin::Host {

// One line per device on stdout: id, kind, implementation, name, tab-separated. Exit code.
int ListDevices(HostSupport::Registry& registry, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd);

// One line per frame size of a video device on stdout: "1280x720: 2997/125, 24, 25, 30",
// the rates the settings filter offers. Throws UsageError for a device that is not there
// or not a video device. Exit code.
int ListModes(const std::string& id, const boost::intrusive_ptr<Backend::IBackendFactory>& backEnd);

}  // namespace Quolin::Host
