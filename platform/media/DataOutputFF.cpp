#include "platform/media/DataOutputFF.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/foundation/UpTime.h"
#include "platform/media/MediaError.h"

namespace Quolin::Core {

namespace {

// As large as libavformat's own file buffer; the muxer flushes it after every packet anyway.
constexpr int BUFFER_SIZE = 32768;
// Longest time written data waits in the page cache before it is synced to storage.
constexpr long long SYNC_INTERVAL = 1000000;

}  // namespace

boost::intrusive_ptr<IDataOutput> DataOutputFF::Create(const ioPath& path) { return new DataOutputFF(path, -1); }

boost::intrusive_ptr<IDataOutput> DataOutputFF::CreateOnDescriptor(int fd, const ioPath& path)
{
    // The duplicate gets the lowest free number and is closed on exec. It shares its file offset
    // with the caller's descriptor, which is why the reads and writes below pass explicit
    // positions.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw Proc::MediaError("Cannot write to", path.str(), AVERROR(errno));
    try {
        // If this throws, no object exists whose destructor would close the duplicate, so the
        // handler does it.
        return new DataOutputFF(path, own);
    } catch (...) {
        ::close(own);
        throw;
    }
}

DataOutputFF::DataOutputFF(const ioPath& path, int given) : path(path), given(given) {}

// An output destroyed without Close loses what the context still buffers, and no error is
// reported.
DataOutputFF::~DataOutputFF() { Abort(); }

AVIOContext* DataOutputFF::Open()
{
    if (opened) throw std::logic_error("The output '" + path.str() + "' is already open");
    opened = true;
    if (given >= 0) {
        fd = std::exchange(given, -1);
        if (::ftruncate(fd, 0) < 0) {
            const int error = errno;
            CloseFile();
            throw Proc::MediaError("Cannot write to", path.str(), AVERROR(error));
        }
    } else {
        fd = ::open(path.str().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // A file that may be written but not read still takes the recording; only ReadBack fails.
        if (fd < 0 && errno == EACCES) fd = ::open(path.str().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw Proc::MediaError("Cannot create", path.str(), AVERROR(errno));
    }

    auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER_SIZE));
    if (buffer) context = avio_alloc_context(buffer, BUFFER_SIZE, 1, this, nullptr, WriteCallback, SeekCallback);
    if (!context) {
        av_free(buffer);
        CloseFile();
        throw std::bad_alloc();
    }
    // A block the muxer writes whole (a fragment's or a cluster's media, megabytes of it) goes
    // to the file as it is, rather than through the buffer 32 KiB at a time: one copy less of
    // everything recorded. Small writes (box and element headers) are still gathered.
    context->direct = 1;
    lastSync = GetUpTime();
    return context;
}

void DataOutputFF::Close()
{
    // Nothing to do before Open, or after an earlier Close or Abort.
    if (fd < 0) return;
    int result = 0;
    if (context) {
        // avio_flush returns nothing; a failed write, now or earlier, is found in the context's
        // error field.
        avio_flush(context);
        result = context->error;
    }
    // Synced only if all writes succeeded, so that the first error is the one reported.
    if (result >= 0 && ::fdatasync(fd) < 0) result = AVERROR(errno);
    CloseFile();
    if (result < 0) throw Proc::MediaError("Cannot write to", path.str(), result);
}

void DataOutputFF::Sync()
{
    if (fd < 0) throw std::logic_error("The output '" + path.str() + "' is not open");
    int result = 0;
    if (context) {
        avio_flush(context);
        result = context->error;
    }
    if (result >= 0 && ::fdatasync(fd) < 0) result = AVERROR(errno);
    if (result < 0) throw Proc::MediaError("Cannot write to", path.str(), result);
    lastSync = GetUpTime();
}

void DataOutputFF::Abort() noexcept { CloseFile(); }

void DataOutputFF::CloseFile() noexcept
{
    // Clearing each member once it is released lets this run repeatedly, as when the destructor
    // follows Close.
    if (context) {
        // avio_context_free leaves the buffer, which the context may have replaced.
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Still set only if the output was never opened.
    if (given >= 0) {
        ::close(given);
        given = -1;
    }
}

int DataOutputFF::WriteCallback(void* opaque, uint8_t* data, int size)
{
    return static_cast<DataOutputFF*>(opaque)->Write(data, size);
}

int64_t DataOutputFF::SeekCallback(void* opaque, int64_t offset, int whence)
{
    return static_cast<DataOutputFF*>(opaque)->Seek(offset, whence);
}

int DataOutputFF::Write(const uint8_t* data, int size)
{
    int done = 0;
    // pwrite may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until the whole block is written.
    while (done < size) {
        const ssize_t written = ::pwrite(fd, data + done, static_cast<size_t>(size - done), position);
        if (written < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(written);
        position += written;
    }
    // The size only grows: in a file of 5000 bytes, a seek to 40 and a write of 8 move position to
    // 48 and leave fileSize at 5000.
    if (position > fileSize.load(std::memory_order_relaxed)) fileSize.store(position, std::memory_order_relaxed);

    const long long now = GetUpTime();
    // Checked only when data arrives, so an idle output is not synced until its next write or
    // Close.
    if (now - lastSync >= SYNC_INTERVAL) {
        lastSync = now;
        // Delayed allocation makes a full disk show up here rather than in pwrite.
        if (::fdatasync(fd) < 0) return AVERROR(errno);
    }
    return size;
}

int DataOutputFF::ReadBack(long long offset, uint8_t* data, int size)
{
    if (fd < 0) throw std::logic_error("The output '" + path.str() + "' is not open");
    int done = 0;
    while (done < size) {
        const ssize_t read = ::pread(fd, data + done, static_cast<size_t>(size - done), offset + done);
        if (read < 0) {
            if (errno == EINTR) continue;
            throw Proc::MediaError("Cannot read back", path.str(), AVERROR(errno));
        }
        // End of the file: the caller gets the shorter count, not an error.
        if (read == 0) break;
        done += static_cast<int>(read);
    }
    return done;
}

int64_t DataOutputFF::Seek(int64_t offset, int whence)
{
    const long long size = fileSize.load(std::memory_order_relaxed);
    // AVSEEK_FORCE is a flag that may be combined with whence, so it is masked out before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        // A question about the size, which leaves position where it is.
        return size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += position;
        break;
    case SEEK_END:
        offset += size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // A refused seek leaves position unchanged. A target past the end is accepted, and fileSize
    // follows only when something is written there.
    if (offset < 0) return AVERROR(EINVAL);
    position = offset;
    return offset;
}

}  // namespace Quolin::Core
