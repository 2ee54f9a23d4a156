#pragma once
// A small tmpfs, mounted for a test and gone after it: a disk that fills within a second or
// two of recording. Mounting needs root; a test without it skips.
//
//   SmallDisk disk(directory.File("small"), "512k");
//   if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason;

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace Quolin::Test {

class SmallDisk {
public:
    // size as tmpfs takes it: "512k", "2m".
    SmallDisk(const std::string& path, const std::string& size) : path(path)
    {
        std::filesystem::create_directory(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!mounted) reason = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string path;
    bool mounted = false;
    std::string reason;  // why it is not mounted
};

}  // namespace Quolin::Test
