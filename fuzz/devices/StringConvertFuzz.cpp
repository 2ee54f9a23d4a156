// Feeds arbitrary bytes to the wide-string and UTF-8 conversions, read as UTF-8, as UTF-16 and as
// UTF-32 code units. Every output must be well-formed UTF-8 (or well-formed wide text), and
// converting well-formed text must give it back unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/StringConvert.h"

namespace {

// An independent strict check: each sequence is a shortest form of a scalar value.
bool IsWellFormedUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
        const unsigned char lead = byte(i);
        size_t length;
        uint32_t c;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t n = 1; n < length; ++n) {
            if ((byte(i + n) & 0xC0) != 0x80) return false;
            c = (c << 6) | (byte(i + n) & 0x3F);
        }
        const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool IsWellFormedWide(const std::wstring& text)
{
    for (wchar_t unit : text) {
        const auto c = static_cast<uint32_t>(unit);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    return true;
}

void Check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Quolin::Core;

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring decoded = WstringFromUtf8(bytes);
    Check(IsWellFormedWide(decoded));
    const std::string reencoded = Utf8FromWstring(decoded);
    Check(IsWellFormedUtf8(reencoded));
    if (IsWellFormedUtf8(bytes)) Check(reencoded == bytes);
    // Replacement is stable: cleaned text converts to itself.
    Check(Utf8FromWstring(WstringFromUtf8(reencoded)) == reencoded);

    // Exactly the given units, in buffers of their own size, so that ASan sees any read past them.
    std::vector<char16_t> units16(size / 2);
    if (!units16.empty()) std::memcpy(units16.data(), data, units16.size() * 2);
    Check(IsWellFormedUtf8(Utf8FromUtf16(std::u16string_view(units16.data(), units16.size()))));

    std::vector<char32_t> units32(size / 4);
    if (!units32.empty()) std::memcpy(units32.data(), data, units32.size() * 4);
    const std::string fromUtf32 = Utf8FromUtf32(std::u32string_view(units32.data(), units32.size()));
    Check(IsWellFormedUtf8(fromUtf32));
    std::wstring wide(units32.size(), L'\0');
    for (size_t n = 0; n < units32.size(); ++n) wide[n] = static_cast<wchar_t>(units32[n]);
    Check(Utf8FromWstring(wide) == fromUtf32);
    return 0;
}
