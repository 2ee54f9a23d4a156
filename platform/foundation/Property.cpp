/*
 * Keeps a tree of named nodes, found by a linear search on exact names. SetChild and operator[]
 * reach nodes through Child, which appends a missing one, so names stay unique among siblings;
 * FindChild searches without adding. Conversion happens on reading: GetInt narrows what GetInt64
 * yields, and GetInt64 parses text through ParseInteger.
 */
#include "platform/foundation/Property.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace Quolin::Core {

namespace {

// The whole text must be a decimal number: "14" gives 14, while "14fps", empty text, a leading
// space or plus sign, or a value outside long long gives nullopt.
std::optional<long long> ParseInteger(const std::string& text)
{
    long long parsed = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed);
    if (result.ec != std::errc() || result.ptr != end || text.empty()) return std::nullopt;
    return parsed;
}

}  // namespace

Property::Property(std::string name) : name(std::move(name)) {}

// The reference points into the children vector, so adding another sibling later may move the
// nodes and leave it dangling.
Property& Property::Child(const std::string& childName)
{
    auto found = std::find_if(children.begin(), children.end(),
                              [&](const Property& child) { return child.name == childName; });
    if (found != children.end()) return *found;
    children.emplace_back(childName);
    return children.back();
}

Property& Property::SetChild(const std::string& childName, const std::string& newValue)
{
    Property& child = Child(childName);
    child.value = newValue;
    return child;
}

Property& Property::SetChild(const std::string& childName, const char* newValue)
{
    // A null pointer is stored as empty text, so the child still counts as having a value.
    return SetChild(childName, std::string(newValue ? newValue : ""));
}

Property& Property::SetChild(const std::string& childName, int newValue)
{
    Property& child = Child(childName);
    child.value = newValue;
    return child;
}

Property& Property::SetChild(const std::string& childName, long long newValue)
{
    Property& child = Child(childName);
    child.value = newValue;
    return child;
}

Property& Property::operator[](const std::string& childName) { return Child(childName); }

const Property* Property::FindChild(const std::string& childName) const
{
    auto found = std::find_if(children.begin(), children.end(),
                              [&](const Property& child) { return child.name == childName; });
    return found == children.end() ? nullptr : &*found;
}

std::string Property::GetString(const std::string& fallback) const
{
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<int>(&value)) return std::to_string(*number);
    if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
    return fallback;
}

long long Property::GetInt64(long long fallback) const
{
    if (const auto* number = std::get_if<long long>(&value)) return *number;
    if (const auto* number = std::get_if<int>(&value)) return *number;
    if (const auto* text = std::get_if<std::string>(&value)) return ParseInteger(*text).value_or(fallback);
    return fallback;
}

int Property::GetInt(int fallback) const
{
    const long long wide = GetInt64(fallback);
    // The text "5000000000" fits long long but not int, so fallback is returned instead of a
    // truncated number.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(wide);
}

bool operator==(const Property& a, const Property& b)
{
    // Types count: an int 14 differs from a long long 14, and children must match in order.
    return a.name == b.name && a.value == b.value && a.children == b.children;
}

}  // namespace Quolin::Core
