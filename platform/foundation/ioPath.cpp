/*
 * Deletes a file or an empty directory, turning each failure, whether reported or thrown, into a
 * false return.
 */
#include "platform/foundation/ioPath.h"

#include <system_error>

namespace Quolin::Core {

bool RemoveFile(const ioPath& path) noexcept
{
    if (path.empty()) return false;
    std::error_code error;
    try {
        return std::filesystem::remove(path.ToFsPath(), error) && !error;
    } catch (...) {
        return false;  // u8path can allocate
    }
}

}  // namespace Quolin::Core
