/*
 * Checks the Windows version query functions, whose answers come from a version that the program
 * itself can set. A test builds the required version with Required and the comparison with
 * VerSetConditionMask, then passes both to VerifyVersionInfoW. The reported version is shared by
 * the whole process, so tests change it only through ReportedVersionScope, which puts it back.
 */
#include "platform/win/Version.h"

#include <gtest/gtest.h>

namespace {

using Quolin::Win::ReportedVersion;

// Reports the given version for the lifetime of the object. The old one is saved in the
// initializer, before the body replaces it, and restored even when a test leaves early.
class ReportedVersionScope {
public:
    explicit ReportedVersionScope(const ReportedVersion& version) : previous(Quolin::Win::GetReportedVersion())
    {
        Quolin::Win::SetReportedVersion(version);
    }
    ~ReportedVersionScope() { Quolin::Win::SetReportedVersion(previous); }

private:
    ReportedVersion previous;
};

// Fills in the structure size, without which the request is refused. Fields not given stay zero.
OSVERSIONINFOEXW Required(DWORD major, DWORD minor, WORD servicePack = 0, DWORD build = 0)
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePack;
    info.dwBuildNumber = build;
    return info;
}

// The position of a type's bit, times three, is the shift of its condition. VER_MAJORVERSION is 2,
// bit 1, so VER_GREATER_EQUAL (3) lands at 3 << 3 = 0x18. VER_MINORVERSION is bit 0 and adds 3,
// giving 0x1B. Replacing the major condition by VER_EQUAL (1) leaves 8 + 3 = 0x0B.
TEST(VerSetConditionMask, KeepsThreeBitsPerTypeAtThePositionOfItsBit)
{
    DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    EXPECT_EQ(mask, 0x18u);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    EXPECT_EQ(mask, 0x1Bu);
    // Setting a type again replaces its condition; several bits at once set each.
    EXPECT_EQ(VerSetConditionMask(mask, VER_MAJORVERSION, VER_EQUAL), 0x0Bu);
    EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR | VER_BUILDNUMBER, VER_LESS),
              (DWORDLONG{4} << 15) | (DWORDLONG{4} << 6));
}

// Reads the default, so it depends on no other test leaving a changed version behind.
TEST(VerifyVersionInfoW, ReportsTen0UntilTold)
{
    const ReportedVersion version = Quolin::Win::GetReportedVersion();
    EXPECT_EQ(version.major, 10u);
    EXPECT_EQ(version.minor, 0u);
}

struct VersionCase {
    ReportedVersion reported;
    OSVERSIONINFOEXW required;
    DWORD types;
    BYTE condition;
    BOOL expected;
};

TEST(VerifyVersionInfoW, ComparesMajorMinorAndServicePackAsOneNumber)
{
    const DWORD majorMinor = VER_MAJORVERSION | VER_MINORVERSION;
    // The reported version lists major, minor, build and service pack, while Required takes the
    // service pack before the build. Comparison stops at the first part that differs: 6.1 without
    // a service pack passes for 6.0 with service pack 2, since 1 > 0 in the minor version decides.
    const VersionCase cases[] = {
        {{10, 0}, Required(6, 0), majorMinor, VER_GREATER_EQUAL, TRUE},
        {{6, 0}, Required(6, 0), majorMinor, VER_GREATER_EQUAL, TRUE},
        {{5, 1}, Required(6, 0), majorMinor, VER_GREATER_EQUAL, FALSE},
        {{5, 2}, Required(6, 0), majorMinor, VER_GREATER_EQUAL, FALSE},
        // A higher major version wins over a lower minor one.
        {{10, 0}, Required(6, 3), majorMinor, VER_GREATER_EQUAL, TRUE},
        {{6, 1}, Required(6, 2), majorMinor, VER_GREATER_EQUAL, FALSE},
        {{6, 1}, Required(6, 1), majorMinor, VER_GREATER, FALSE},
        {{6, 1}, Required(6, 1), majorMinor, VER_EQUAL, TRUE},
        {{5, 1}, Required(6, 0), majorMinor, VER_LESS, TRUE},
        {{6, 0}, Required(6, 0), VER_MAJORVERSION, VER_LESS_EQUAL, TRUE},
        {{6, 0, 0, 1}, Required(6, 0, 2), majorMinor | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, FALSE},
        {{6, 1, 0, 0}, Required(6, 0, 2), majorMinor | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, TRUE},
        // The build number is compared on its own.
        {{10, 0, 19045}, Required(0, 0, 0, 17763), VER_BUILDNUMBER, VER_GREATER_EQUAL, TRUE},
        {{10, 0, 10240}, Required(0, 0, 0, 17763), VER_BUILDNUMBER, VER_GREATER_EQUAL, FALSE},
    };
    for (const VersionCase& test : cases) {
        ReportedVersionScope scope(test.reported);
        // The function takes a pointer to non-const, and the table is const, so each case works on
        // a copy.
        OSVERSIONINFOEXW required = test.required;
        DWORDLONG mask = 0;
        // Walks the single bits from 1 to 0x20 and gives the case's condition to each type it asks
        // for. Types left out keep a zero condition.
        for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
            if (test.types & bit) mask = VerSetConditionMask(mask, bit, test.condition);
        }
        EXPECT_EQ(VerifyVersionInfoW(&required, test.types, mask), test.expected)
            << "reported " << test.reported.major << "." << test.reported.minor << " build " << test.reported.build
            << ", required " << required.dwMajorVersion << "." << required.dwMinorVersion << " condition "
            << int(test.condition);
    }
}

TEST(VerifyVersionInfoW, RefusesMalformedRequests)
{
    OSVERSIONINFOEXW required = Required(1, 0);
    const DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    // The well-formed request passes first, so each refusal below is due to the one thing changed
    // in it.
    EXPECT_TRUE(VerifyVersionInfoW(&required, VER_MAJORVERSION, mask));
    EXPECT_FALSE(VerifyVersionInfoW(nullptr, VER_MAJORVERSION, mask));
    EXPECT_FALSE(VerifyVersionInfoW(&required, 0, mask));
    // A type without a condition, and a type that is not reported here.
    EXPECT_FALSE(VerifyVersionInfoW(&required, VER_MAJORVERSION | VER_MINORVERSION, mask));
    // This type does have a condition, so the refusal is due to the type itself.
    EXPECT_FALSE(VerifyVersionInfoW(&required, VER_PLATFORMID, VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)));
    required.dwOSVersionInfoSize = 0;
    EXPECT_FALSE(VerifyVersionInfoW(&required, VER_MAJORVERSION, mask));
}

}  // namespace
