#include "platform/foundation/StringConvert.h"

#include <type_traits>

namespace Quolin::Core {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Writes the UTF-8 form of c at out and returns the position after it; up to four bytes.
char* PutUtf8(char* out, char32_t c)
{
    if (c > 0x10FFFF || IsSurrogate(c)) c = REPLACEMENT;
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Encodes every unit that next(i) decodes from a text of size units into UTF-8. No unit gives
// more than four bytes, so the output is sized once and trimmed at the end.
template <class Next>
std::string EncodeAll(size_t size, Next next)
{
    std::string out(size * 4, '\0');
    char* end = out.data();
    for (size_t i = 0; i < size;) end = PutUtf8(end, next(i));
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// Decodes one character from text at position i (advancing i); malformed input gives U+FFFD
// and advances past the maximal invalid prefix, as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view text, size_t& i)
{
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;

    int length;
    char32_t c;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return REPLACEMENT;
    }
    for (int n = 1; n < length; ++n) {
        if (i >= text.size()) return REPLACEMENT;
        const unsigned char next = byte(i);
        const unsigned char min = n == 1 ? low : 0x80;
        const unsigned char max = n == 1 ? high : 0xBF;
        if (next < min || next > max) return REPLACEMENT;
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    return c;
}

}  // namespace

std::string Utf8FromUtf32(std::u32string_view text)
{
    return EncodeAll(text.size(), [&](size_t& i) { return text[i++]; });
}

std::string Utf8FromUtf16(std::u16string_view text)
{
    return EncodeAll(text.size(), [&](size_t& i) -> char32_t {
        const char32_t unit = text[i++];
        if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
        }
        return unit;  // a lone surrogate becomes U+FFFD there
    });
}

std::string Utf8FromWstring(const std::wstring& text)
{
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
    } else {
        static_assert(sizeof(wchar_t) == sizeof(char32_t));
        // wchar_t may be signed: a negative unit is out of range like any value above U+10FFFF.
        return EncodeAll(text.size(), [&](size_t& i) {
            return static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i++]));
        });
    }
}

std::wstring WstringFromUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char32_t c = DecodeUtf8(text, i);
        if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
            if (c >= 0x10000) {
                out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

}  // namespace Quolin::Core
