#pragma once
// The capture plug-in, loaded with dlopen and registered through its Registrator.
//
//   Plugin plugin;                 // throws std::runtime_error when it cannot be loaded
//   plugin.Register(registry);

#include <string>

#include "interfaces/ICaptureRegistry.h"

namespace Quolin::Host {

class Plugin {
public:
    // The plug-in's file name; the loader finds it where the host's own libraries are.
    static constexpr const char* FILE_NAME = "libCaptureUtil.so.0";

    explicit Plugin(const std::string& path = FILE_NAME);
    // Keeps the library loaded: objects it made may outlive this.
    ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void Register(Grabix::ICaptureRegistry& registry) const;

private:
    using Registrator = void (*)(Grabix::ICaptureRegistry*);
    void* handle = nullptr;
    Registrator registrator = nullptr;
};

}  // namespace Quolin::Host
