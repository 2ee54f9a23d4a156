/*
 * Resolves the library's entry point once, at construction; Register then only calls through the
 * stored pointer.
 */
#include "host/Plugin.h"

#include <dlfcn.h>

#include <stdexcept>

namespace Quolin::Host {

Plugin::Plugin(const std::string& path)
{
    // RTLD_NOW makes an unresolved function fail here, with dlerror's text, not at its first call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the capture plug-in: ") + dlerror());
    registrator = reinterpret_cast<Registrator>(dlsym(handle, "Registrator"));
    if (!registrator) throw std::runtime_error("the capture plug-in " + path + " has no Registrator");
}

void Plugin::Register(Grabix::ICaptureRegistry& registry) const
{
    registrator(&registry);
}

}  // namespace Quolin::Host
