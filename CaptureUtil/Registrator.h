#pragma once
// The plug-in's entry point. A host loads libCaptureUtil.so, looks up "Registrator" and calls
// it with its registry:
//
//   auto registrator = reinterpret_cast<RegistratorFunction>(dlsym(plugin, "Registrator"));
//   registrator(&registry);   // a device listener, then the monitor and session factories
//
// Threads: call it on the thread that runs the host's Qt event loop; the device listener it
// registers delivers its notifications there.

#include "interfaces/ICaptureRegistry.h"
#include "platform/foundation/Visibility.h"

extern "C" {

// Hands registry a new device listener, the device-monitor factory and the capture-session
// factory, in that order. Every call makes a further listener and registers all three again.
// Exceptions of the registry pass through.
QUOLIN_EXPORT void Registrator(Quolin::Grabix::ICaptureRegistry* registry);

// Registrator's type, for the pointer dlsym gives.
using RegistratorFunction = void (*)(Quolin::Grabix::ICaptureRegistry*);
}
