/*
 * Checks the conversions between UTF-8 and wide, UTF-16 and UTF-32 text against byte sequences
 * written out by hand. Malformed input is never an error: each bad part becomes U+FFFD and the
 * text around it survives. The tables carry a label for each case, which is printed when that case
 * fails.
 */
#include "platform/foundation/StringConvert.h"

#include <gtest/gtest.h>

namespace Quolin::Core {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

struct WideCase {
    const char* what;
    std::wstring input;
    std::string expected;
};

TEST(Utf8FromWstring, ConvertsEveryCharacterAndReplacesInvalidUnits)
{
    // These cases take wchar_t as 32 bits wide: the emoji is a single unit, and a surrogate in a
    // wide string is invalid by itself. The explicit length of 3 keeps the text after the embedded
    // zero.
    const WideCase cases[] = {
        {"empty", L"", ""},
        {"ASCII", L"Mic 1", "Mic 1"},
        {"e acute", L"caf\u00e9", "caf\xC3\xA9"},
        {"CJK", L"\u4e2d", "\xE4\xB8\xAD"},
        {"emoji", L"\U0001F600", "\xF0\x9F\x98\x80"},
        {"highest code point", std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
        {"embedded zero", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
        {"lone high surrogate", std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b", "a" + FFFD + "b"},
        {"lone low surrogate", std::wstring(1, static_cast<wchar_t>(0xDFFF)), FFFD},
        {"beyond U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), FFFD},
        {"negative unit", std::wstring(1, static_cast<wchar_t>(-1)), FFFD},
    };
    for (const WideCase& test : cases) EXPECT_EQ(Utf8FromWstring(test.input), test.expected) << test.what;
}

TEST(Utf8FromUtf16, JoinsSurrogatePairsAndReplacesLoneSurrogates)
{
    EXPECT_EQ(Utf8FromUtf16(u"caf\u00e9 \u4e2d"), "caf\xC3\xA9 \xE4\xB8\xAD");
    EXPECT_EQ(Utf8FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // The high surrogate is the last unit, so the converter must notice the end of the view before
    // looking for its partner.
    const char16_t loneHighAtEnd[] = {u'a', 0xD83D};
    EXPECT_EQ(Utf8FromUtf16(std::u16string_view(loneHighAtEnd, 2)), "a" + FFFD);
    // Low before high is no pair, so each is replaced separately and the "b" is kept.
    const char16_t reversedPair[] = {0xDE00, 0xD83D, u'b'};
    EXPECT_EQ(Utf8FromUtf16(std::u16string_view(reversedPair, 3)), FFFD + FFFD + "b");
    // The unit after an unpaired high surrogate must still be converted, not swallowed with it.
    const char16_t highThenText[] = {0xD83D, u'x'};
    EXPECT_EQ(Utf8FromUtf16(std::u16string_view(highThenText, 2)), FFFD + "x");
}

TEST(Utf8FromUtf32, ReplacesSurrogatesAndOutOfRangeValues)
{
    const char32_t units[] = {U'a', 0xD800, 0x110000, 0x1F600};
    EXPECT_EQ(Utf8FromUtf32(std::u32string_view(units, 4)), "a" + FFFD + FFFD + "\xF0\x9F\x98\x80");
}

struct Utf8Case {
    const char* what;
    std::string input;
    std::wstring expected;
};

TEST(WstringFromUtf8, DecodesValidTextAndReplacesEachMaximalInvalidPart)
{
    const std::wstring R(1, L'\uFFFD');
    // One replacement stands for the longest start of a valid sequence, else for a single byte. E4
    // B8 could still become a character, so the two bytes give one. C0 can never lead, and after
    // ED a byte of A0 is not allowed, so C0 80 gives two and ED A0 80 gives three.
    const Utf8Case cases[] = {
        {"mixed", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", L"caf\u00e9 \u4e2d \U0001F600"},
        {"overlong NUL", "\xC0\x80", R + R},
        {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"stray continuation", "a\x80" "b", L"a" + R + L"b"},
        {"truncated then ASCII", "\xE4\xB8" "A", R + L"A"},
        {"truncated at end", "x\xF0\x9F\x98", L"x" + R},
        {"invalid lead", "\xFF", R},
    };
    for (const Utf8Case& test : cases) EXPECT_EQ(WstringFromUtf8(test.input), test.expected) << test.what;
}

}  // namespace
}  // namespace Quolin::Core
