// A disk as the tests need it, put under capture-record with LD_PRELOAD. Two things, each
// asked for by an environment variable:
//
//   CAPTURE_TEST_STALL_WHILE=PATH   while PATH exists, every write to a file whose name ends
//                                   in ".part" waits: a disk that stops answering (a network
//                                   share gone, a USB stick pulled half-way), until PATH goes.
//   CAPTURE_TEST_DISK_LOG=PATH      one line per call that decides what storage keeps after a
//                                   power cut, appended to PATH in the order made: "create
//                                   NAME" (an open that may create), "sync NAME" (fsync or
//                                   fdatasync, of a file or a folder), "rename FROM TO", "link
//                                   FROM TO", "unlink NAME"; names as the process gave them, or
//                                   for a descriptor the path it has now.
//   CAPTURE_TEST_NO_RENAME_NOREPLACE=1  a rename that may not replace fails with EINVAL, as on
//                                   file systems that cannot do one (renameat2's
//                                   RENAME_NOREPLACE).
//
// Only the calls above are wrapped, each passed on to the C library's own.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

template <class Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string PathOf(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "?";
}

// The log is written with the system call itself, so that none of the wrappers runs for it.
void Log(const std::string& line)
{
    const char* path = getenv("CAPTURE_TEST_DISK_LOG");
    if (!path) return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const long written = syscall(SYS_write, fd, text.data(), text.size());
    syscall(SYS_close, fd);
}

void StallIfAsked(int fd)
{
    const char* trigger = getenv("CAPTURE_TEST_STALL_WHILE");
    if (!trigger) return;
    const std::string path = PathOf(fd);
    if (path.size() < 5 || path.compare(path.size() - 5, 5, ".part") != 0) return;
    const struct timespec pause {0, 10 * 1000 * 1000};
    while (access(trigger, F_OK) == 0) nanosleep(&pause, nullptr);
}

// The mode an open's flags say follows them.
bool TakesMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int LoggedOpen(const char* name, const char* path, int flags, int mode)
{
    if (flags & O_CREAT) Log(std::string("create ") + path);
    return Next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    StallIfAsked(fd);
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return next(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset)
{
    StallIfAsked(fd);
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return next(fd, data, count, offset);
}

ssize_t write(int fd, const void* data, size_t count)
{
    StallIfAsked(fd);
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, data, count);
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = TakesMode(flags) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    return LoggedOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = TakesMode(flags) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    return LoggedOpen("open64", path, flags, mode);
}

int fsync(int fd)
{
    Log("sync " + PathOf(fd));
    static const auto next = Next<int (*)(int)>("fsync");
    return next(fd);
}

int fdatasync(int fd)
{
    Log("sync " + PathOf(fd));
    static const auto next = Next<int (*)(int)>("fdatasync");
    return next(fd);
}

int rename(const char* from, const char* to)
{
    Log(std::string("rename ") + from + " " + to);
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    if ((flags & RENAME_NOREPLACE) && getenv("CAPTURE_TEST_NO_RENAME_NOREPLACE")) {
        errno = EINVAL;
        return -1;
    }
    Log(std::string("rename ") + from + " " + to);
    static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return next(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to)
{
    Log(std::string("link ") + from + " " + to);
    static const auto next = Next<int (*)(const char*, const char*)>("link");
    return next(from, to);
}

int unlink(const char* path)
{
    Log(std::string("unlink ") + path);
    static const auto next = Next<int (*)(const char*)>("unlink");
    return next(path);
}

}  // extern "C"
