#pragma once
// Core::Property: a named tree of settings. Each node has a name, an optional value (a
// string, an int or a 64-bit integer) and child nodes in the order they were first set.
// Codec presets and encoder settings travel as such trees.
//
//   Core::Property preset("h264");
//   preset.SetChild("quality", 14);
//   preset["options"].SetChild("preset", std::string("ultrafast"));
//   int crf = preset["quality"].GetInt();
//
// Threads: a Property is a value; guard one that is shared.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Quolin::Core {

class Property {
public:
    using Value = std::variant<std::monostate, std::string, int, long long>;

    explicit Property(std::string name = std::string());

    const std::string& GetName() const { return name; }

    // Sets the value of the child called childName, creating the child when it is missing.
    Property& SetChild(const std::string& childName, const std::string& value);
    Property& SetChild(const std::string& childName, const char* value);
    Property& SetChild(const std::string& childName, int value);
    Property& SetChild(const std::string& childName, long long value);

    // The child called childName, created empty when it is missing.
    Property& operator[](const std::string& childName);
    // The child called childName, or nullptr.
    const Property* FindChild(const std::string& childName) const;
    bool HasChild(const std::string& childName) const { return FindChild(childName) != nullptr; }
    const std::vector<Property>& GetChildren() const { return children; }

    void SetValue(Value newValue) { value = std::move(newValue); }
    const Value& GetValue() const { return value; }
    bool HasValue() const { return !std::holds_alternative<std::monostate>(value); }

    // Readers. A number read as a string gives its decimal text; a string read as a number
    // gives its parsed value, or fallback when it is not a number; a node without a value
    // gives fallback.
    std::string GetString(const std::string& fallback = std::string()) const;
    int GetInt(int fallback = 0) const;
    long long GetInt64(long long fallback = 0) const;

    friend bool operator==(const Property& a, const Property& b);
    friend bool operator!=(const Property& a, const Property& b) { return !(a == b); }

private:
    Property& Child(const std::string& childName);

    std::string name;
    Value value;
    std::vector<Property> children;
};

}  // namespace Quolin::Core
