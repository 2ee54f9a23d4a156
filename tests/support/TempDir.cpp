/*
 * Makes a uniquely named directory and removes it with its contents on destruction.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Quolin::Test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "capture-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot make a temporary directory");
    path = pattern;
}

TempDir::~TempDir()
{
    // Collects a failed removal, since an exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace Quolin::Test
