#pragma once
// The plug-in's version: the one a host is built against (the macros) and the one it has
// loaded (CaptureUtilVersion, CaptureUtilVersionNumber). The project's build reads its version
// from the macros below, so they are the one place it is written.
//
//   auto loaded = reinterpret_cast<int (*)()>(dlsym(plugin, "CaptureUtilVersionNumber"));
//   if (!loaded || !CaptureUtilVersionCompatible(loaded())) ...   // refuse this plug-in
//
// Compatibility: before 1.0 every minor version is a version of its own (0.2 may change
// what 0.1 offered; a patch release changes no interface); from 1.0 on, a later minor
// version of the same major version keeps what the earlier offered. The CMake package
// answers find_package(CaptureUtil 0.1) by the same rule.
//
// Threads: any.

#include "platform/foundation/Visibility.h"

// The version the headers belong to: major, minor and patch.
#define CAPTUREUTIL_VERSION_MAJOR 0
#define CAPTUREUTIL_VERSION_MINOR 1
#define CAPTUREUTIL_VERSION_PATCH 0
// A number as text, for CAPTUREUTIL_VERSION.
#define CAPTUREUTIL_VERSION_TEXT_OF(number) #number
#define CAPTUREUTIL_VERSION_TEXT(number) CAPTUREUTIL_VERSION_TEXT_OF(number)
// The version as text: "0.1.0".
#define CAPTUREUTIL_VERSION                                                                    \
    CAPTUREUTIL_VERSION_TEXT(CAPTUREUTIL_VERSION_MAJOR)                                        \
    "." CAPTUREUTIL_VERSION_TEXT(CAPTUREUTIL_VERSION_MINOR) "." CAPTUREUTIL_VERSION_TEXT(CAPTUREUTIL_VERSION_PATCH)
// One number that grows with every release: 10000 * major + 100 * minor + patch.
#define CAPTUREUTIL_VERSION_NUMBER \
    (CAPTUREUTIL_VERSION_MAJOR * 10000 + CAPTUREUTIL_VERSION_MINOR * 100 + CAPTUREUTIL_VERSION_PATCH)

extern "C" {

// The version of the plug-in loaded, "0.1.0". C linkage, so that a host that loads the
// plug-in with dlopen finds both with dlsym, as it finds Registrator.
QUOLIN_EXPORT const char* CaptureUtilVersion(void);
// The same as a number, as CAPTUREUTIL_VERSION_NUMBER counts it.
QUOLIN_EXPORT int CaptureUtilVersionNumber(void);
}

// Whether a plug-in of version loaded (CaptureUtilVersionNumber) serves a host built against
// these headers: the same major version, and before 1.0 the same minor version; from 1.0 on
// the same or a later minor version.
inline bool CaptureUtilVersionCompatible(int loaded)
{
    const int major = loaded / 10000;
    const int minor = loaded / 100 % 100;
    if (major != CAPTUREUTIL_VERSION_MAJOR) return false;
    return major == 0 ? minor == CAPTUREUTIL_VERSION_MINOR : minor >= CAPTUREUTIL_VERSION_MINOR;
}
