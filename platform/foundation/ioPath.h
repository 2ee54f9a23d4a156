#pragma once
// ioPath: a file-system path held as UTF-8 text, and the file operations on it.

#include <filesystem>
#include <string>

namespace Quolin::Core {

class ioPath {
public:
    ioPath() = default;
    ioPath(std::string utf8) : utf8(std::move(utf8)) {}
    ioPath(const char* utf8) : utf8(utf8 ? utf8 : "") {}

    const std::string& str() const noexcept { return utf8; }
    bool empty() const noexcept { return utf8.empty(); }
    std::filesystem::path ToFsPath() const { return std::filesystem::u8path(utf8); }

    friend bool operator==(const ioPath& a, const ioPath& b) { return a.utf8 == b.utf8; }
    friend bool operator!=(const ioPath& a, const ioPath& b) { return a.utf8 != b.utf8; }

private:
    std::string utf8;
};

// Removes the file at path. Returns false, and throws nothing, when the path is empty, names
// nothing, or cannot be removed.
bool RemoveFile(const ioPath& path) noexcept;

}  // namespace Quolin::Core
