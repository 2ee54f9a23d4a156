#pragma once
// A directory made for one test and removed, with everything in it, when the test is done.
//
//   TempDir directory;
//   const std::string output = directory.File("capture.mkv");

#include <string>

namespace Quolin::Test {

class TempDir {
public:
    // Under TMPDIR, or /tmp. Throws std::runtime_error when the directory cannot be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

}  // namespace Quolin::Test
