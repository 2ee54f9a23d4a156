#pragma once
// Conversions between wide strings and UTF-8.
//
//   std::string id = Core::Utf8FromWstring(L"Microphone \u00e9");   // "Microphone \xc3\xa9"
//
// A wide string holds UTF-32 where wchar_t has 32 bits (Linux) and UTF-16 where it has 16
// (Windows); Utf8FromWstring reads it accordingly. Invalid input never fails: a code unit that
// is not a character (a lone surrogate, a value above U+10FFFF, a malformed UTF-8 sequence)
// becomes U+FFFD, and conversion goes on with the next unit. Embedded zeros are characters like
// any other; nothing is read past the string's size.
//
// Threads: pure functions; call from any thread.

#include <string>
#include <string_view>

namespace Quolin::Core {

std::string Utf8FromWstring(const std::wstring& text);
std::string Utf8FromUtf16(std::u16string_view text);
std::string Utf8FromUtf32(std::u32string_view text);

// UTF-8 to a wide string (UTF-32 here). Each maximal invalid subsequence becomes one U+FFFD.
std::wstring WstringFromUtf8(std::string_view text);

}  // namespace Quolin::Core
