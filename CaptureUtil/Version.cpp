/*
 * Compiles the header's version macros into the plug-in, for hosts to query.
 */
#include "CaptureUtil/Version.h"

extern "C" const char* CaptureUtilVersion(void) { return CAPTUREUTIL_VERSION; }

extern "C" int CaptureUtilVersionNumber(void) { return CAPTUREUTIL_VERSION_NUMBER; }
