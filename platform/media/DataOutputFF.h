#pragma once
// The file a muxer writes. DataOutputFF makes the file at a path, or writes one its caller has
// made and opened, and gives FFmpeg an AVIOContext over a file descriptor of its own.
//
// By path, the file is created only when the muxer opens it (Open), so that an output made
// for a recording that never gets going leaves nothing behind. On a descriptor, the file is
// the caller's: the output writes through its own duplicate of the descriptor, and never
// opens, creates or removes anything by name, so that what it writes goes to the file the
// caller made, whatever its name has come to name meanwhile. Every write reaches the kernel at
// once (the muxer flushes after each packet, so a killed process loses nothing that was
// written), and the file is synced to storage at most once a second while it grows, so that
// a power loss costs about the last second.
//
//   auto output = DataOutputFF::Create("/tmp/rec.mkv");
//   AVIOContext* io = output->Open();      // the file exists from here on
//   ... avformat writes through io ...
//   output->Close();                       // flushed, synced, closed
//
//   int fd = open("/tmp/rec.part", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
//   auto claimed = DataOutputFF::CreateOnDescriptor(fd, "/tmp/rec.part");   // fd stays the caller's
//
// Threads: one thread at a time opens, writes and closes (the muxer's); GetBytesWritten
// may be called from any thread.

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/ioPath.h"

struct AVIOContext;

namespace Quolin::Core {

class QUOLIN_INTERFACE IDataOutput : public virtual IRefCountable {
public:
    virtual const ioPath& GetPath() const = 0;
    // Creates the file (an existing one is truncated), or empties the file of an output on a
    // descriptor, and gives the context to write it through; the context belongs to the
    // output. Throws Proc::MediaError with the system's reason when the file cannot be
    // created or emptied, std::logic_error when called twice.
    virtual AVIOContext* Open() = 0;
    // Writes out what is buffered, syncs the file to storage and closes it. Throws
    // Proc::MediaError when any of that fails; the file is closed either way.
    virtual void Close() = 0;
    // Writes out what is buffered and syncs the file to storage now, for a muxer that must
    // know that what it wrote is there before it writes on. Throws Proc::MediaError with the
    // system's reason, std::logic_error when the file is not open.
    virtual void Sync() = 0;
    // Closes the file at once, dropping what is still buffered: after a failure nothing
    // more reaches the disk.
    virtual void Abort() noexcept = 0;
    // Bytes in the file so far.
    virtual long long GetBytesWritten() const noexcept = 0;
    // Reads back up to size bytes of the file at offset into data, for a muxer that amends
    // what it wrote; gives how many it read (fewer at the end of the file). What the context
    // still buffers is not in the file yet. Throws Proc::MediaError with the system's reason,
    // std::logic_error when the file is not open.
    virtual int ReadBack(long long offset, uint8_t* data, int size) = 0;

protected:
    ~IDataOutput() override = default;
};

class DataOutputFF final : public virtual IDataOutput {
public:
    // An output for the file at path; nothing is created yet.
    static boost::intrusive_ptr<IDataOutput> Create(const ioPath& path);
    // An output on the file open as fd (for reading and writing; opened for writing only,
    // ReadBack fails), through a duplicate the output holds from now on: the caller keeps fd
    // and may close it at once. path names the file in messages only. Throws
    // Proc::MediaError with the system's reason when fd cannot be duplicated.
    static boost::intrusive_ptr<IDataOutput> CreateOnDescriptor(int fd, const ioPath& path);

    const ioPath& GetPath() const override { return path; }
    AVIOContext* Open() override;
    void Close() override;
    void Sync() override;
    void Abort() noexcept override;
    long long GetBytesWritten() const noexcept override { return fileSize.load(std::memory_order_relaxed); }
    int ReadBack(long long offset, uint8_t* data, int size) override;

private:
    // given: the output's own descriptor of the caller's file; -1 for one made by path.
    DataOutputFF(const ioPath& path, int given);
    ~DataOutputFF() override;

    static int WriteCallback(void* opaque, uint8_t* data, int size);
    static int64_t SeekCallback(void* opaque, int64_t offset, int whence);
    int Write(const uint8_t* data, int size);
    int64_t Seek(int64_t offset, int whence);
    void CloseFile() noexcept;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const ioPath path;
    bool opened = false;
    int given = -1;  // the caller's file until Open, which makes it fd
    int fd = -1;
    AVIOContext* context = nullptr;
    long long position = 0;        // where the next write goes
    long long lastSync = 0;        // up-time of the last sync to storage
    std::atomic<long long> fileSize{0};
};

}  // namespace Quolin::Core
