#pragma once
// Plugin: the capture plug-in, loaded with dlopen as a host loads it, checked for its version
// and registered through its Registrator.
//
//   HostSupport::Plugin plugin;      // throws std::runtime_error when it cannot be loaded
//   plugin.Register(registry);       // on the thread that runs the Qt event loop
//
// The plug-in stays loaded when the object goes: what it made may outlive it.
//
// Threads: construct and register on the host's Qt thread.

#include <string>

#include "CaptureUtil/Registrator.h"
#include "interfaces/ICaptureRegistry.h"

namespace Quolin::HostSupport {

class Plugin {
public:
    // The plug-in's file name for the headers built against; the loader looks for it where the
    // host's own libraries are (its rpath), then where the system looks.
    static std::string FileName();

    // Loads the plug-in at path (a name without a slash: found as above). Throws
    // std::runtime_error with the loader's reason when it cannot be loaded or has no
    // Registrator, and when its version does not serve these headers
    // (CaptureUtilVersionCompatible), naming both versions.
    explicit Plugin(const std::string& path = FileName());
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The version of the plug-in loaded, "0.1.0".
    const std::string& Version() const { return version; }
    // Registrator(&registry).
    void Register(Grabix::ICaptureRegistry& registry) const;

private:
    RegistratorFunction registrator = nullptr;
    std::string version;
};

}  // namespace Quolin::HostSupport
