/*
 * Answers version checks against a process-wide reported version instead of asking the system. A
 * caller packs comparison codes into a mask, then passes it with the required numbers; the check
 * unpacks the codes and compares a copy of the reported version. That version is the only shared
 * state, and its mutex is held just long enough to copy it in or out.
 */
#include "platform/win/Version.h"

#include <mutex>

namespace {

std::mutex versionMutex;
Quolin::Win::ReportedVersion reported;  // guarded by versionMutex

int BitIndex(DWORD typeBit)
{
    int index = 0;
    while (typeBit > 1) {
        typeBit >>= 1;
        ++index;
    }
    return index;
}

BYTE ConditionOf(DWORDLONG conditionMask, DWORD typeBit)
{
    // VER_MAJORVERSION is 2, so its index is 1 and its code sits in bits 3 to 5.
    return static_cast<BYTE>((conditionMask >> (3 * BitIndex(typeBit))) & 7);
}

// Compares actual with required under condition; false for an unknown condition.
template <class T>
bool Meets(T actual, T required, BYTE condition)
{
    switch (condition) {
    case VER_EQUAL: return actual == required;
    case VER_GREATER: return actual > required;
    case VER_GREATER_EQUAL: return actual >= required;
    case VER_LESS: return actual < required;
    case VER_LESS_EQUAL: return actual <= required;
    default: return false;
    }
}

}  // namespace

DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition)
{
    for (int bit = 0; bit < 32; ++bit) {
        const DWORD typeBit = DWORD{1} << bit;
        // Bit 20 ends at mask bit 62; bit 21 would need bits 63 to 65, past the 64-bit mask.
        if (!(typeMask & typeBit) || bit >= 21) continue;
        const int shift = 3 * bit;
        // Clear the old code first: VER_EQUAL (1) merged with VER_GREATER (2) would read as
        // VER_GREATER_EQUAL (3).
        conditionMask &= ~(DWORDLONG{7} << shift);
        conditionMask |= DWORDLONG{static_cast<BYTE>(condition & 7)} << shift;
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask)
{
    constexpr DWORD supported = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR |
                                VER_SERVICEPACKMINOR | VER_BUILDNUMBER;
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return FALSE;
    if (typeMask == 0 || (typeMask & ~supported)) return FALSE;
    for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
        if ((typeMask & bit) && ConditionOf(conditionMask, bit) == 0) return FALSE;
    }

    // One copy serves the whole check, so a concurrent SetReportedVersion cannot mix two versions.
    const Quolin::Win::ReportedVersion actual = Quolin::Win::GetReportedVersion();

    // The hierarchical fields, most significant first; only those typeMask names take part.
    struct Field {
        DWORD bit;
        DWORD actual;
        DWORD required;
    };
    const Field fields[] = {
        {VER_MAJORVERSION, actual.major, info->dwMajorVersion},
        {VER_MINORVERSION, actual.minor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, actual.servicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, actual.servicePackMinor, info->wServicePackMinor},
    };
    // Four 16-bit fields fill 64 bits exactly. Reported 10.0 against required 6.1 gives 655360
    // against 393217, so the lower minor number does not matter.
    unsigned long long actualKey = 0, requiredKey = 0;
    BYTE condition = 0;
    for (const Field& field : fields) {
        if (!(typeMask & field.bit)) continue;
        // Codes of later fields must be nonzero but are otherwise ignored.
        if (condition == 0) condition = ConditionOf(conditionMask, field.bit);
        // 16 bits per field hold every real version number and keep the order.
        actualKey = (actualKey << 16) | (field.actual & 0xFFFF);
        requiredKey = (requiredKey << 16) | (field.required & 0xFFFF);
    }
    // The condition stays 0 when only the build number is asked for.
    if (condition != 0 && !Meets(actualKey, requiredKey, condition)) return FALSE;

    if ((typeMask & VER_BUILDNUMBER) &&
        !Meets(actual.build, info->dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER))) {
        return FALSE;
    }
    return TRUE;
}

namespace Quolin::Win {

void SetReportedVersion(const ReportedVersion& version)
{
    std::lock_guard<std::mutex> lock(versionMutex);
    reported = version;
}

ReportedVersion GetReportedVersion()
{
    std::lock_guard<std::mutex> lock(versionMutex);
    return reported;
}

}  // namespace Quolin::Win
