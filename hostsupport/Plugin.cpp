/*
 * The constructor loads the library, looks up its entry points by name and checks its version,
 * throwing at the first step that fails; an object that exists therefore has a registrator that
 * Register can call without a test.
 */
#include "hostsupport/Plugin.h"

#include <dlfcn.h>

#include <stdexcept>

#include "CaptureUtil/Version.h"

namespace Quolin::HostSupport {

std::string Plugin::FileName()
{
    // The library's soname carries the major version.
    return "libCaptureUtil.so." + std::to_string(CAPTUREUTIL_VERSION_MAJOR);
}

Plugin::Plugin(const std::string& path)
{
    // RTLD_NOW makes an unresolved function fail here and not at its first call. The handle is not
    // kept, as nothing closes the library.
    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the capture plug-in: ") + dlerror());
    registrator = reinterpret_cast<RegistratorFunction>(dlsym(handle, "Registrator"));
    if (!registrator) throw std::runtime_error("the capture plug-in " + path + " has no Registrator");
    const auto versionText = reinterpret_cast<const char* (*)()>(dlsym(handle, "CaptureUtilVersion"));
    const auto versionNumber = reinterpret_cast<int (*)()>(dlsym(handle, "CaptureUtilVersionNumber"));
    // Read before the check because the error below names it.
    version = versionText ? versionText() : "unknown";
    // A library that exports no version number is refused like an incompatible one.
    if (!versionNumber || !CaptureUtilVersionCompatible(versionNumber())) {
        throw std::runtime_error("the capture plug-in " + path + " is version " + version + ", which does not serve a host built for " +
                                 CAPTUREUTIL_VERSION);
    }
}

void Plugin::Register(Grabix::ICaptureRegistry& registry) const { registrator(&registry); }

}  // namespace Quolin::HostSupport
