#pragma once
// The platform version check: OSVERSIONINFOEXW, VerSetConditionMask and VerifyVersionInfoW.
//
// Linux has no Windows version, so VerifyVersionInfoW compares against a reported version:
// 10.0 unless SetReportedVersion says otherwise. Code that chooses between implementations
// by version asks exactly as it would on Windows:
//
//   OSVERSIONINFOEXW info{};
//   info.dwOSVersionInfoSize = sizeof(info);
//   info.dwMajorVersion = 6;
//   DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
//   if (VerifyVersionInfoW(&info, VER_MAJORVERSION, mask)) { ... }
//
// Threads: all functions may be called from any thread.

#include "platform/win/WinTypes.h"

using DWORDLONG = ULONGLONG;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

// Type bits: which fields of OSVERSIONINFOEXW a check compares.
inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;

// Conditions.
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

// Adds condition for the type bits of typeMask to conditionMask; the condition of type bit n is
// held in bits 3n to 3n+2 of the mask.
DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition);

// TRUE when the reported version meets every condition that conditionMask holds for the type
// bits of typeMask. Major version, minor version, service-pack major and minor are compared as
// one number in that order of significance, under the condition of the most significant of them
// that typeMask names (so 10.0 >= 6.1 holds). The build number is compared on its own.
// FALSE for a null info, a wrong dwOSVersionInfoSize, an empty typeMask, a type bit without a
// condition, or a type this implementation does not report (the platform id).
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask);

namespace Quolin::Win {

struct ReportedVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 0;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
};

// The version VerifyVersionInfoW compares against; 10.0 until it is set. Tests set it to
// exercise the branches of version-dependent code.
void SetReportedVersion(const ReportedVersion& version);
ReportedVersion GetReportedVersion();

}  // namespace Quolin::Win
