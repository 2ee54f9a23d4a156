#include "host/PlayableCut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Quolin::Host {

namespace {

// The file, read through a window so that walking a container's small heads one after
// another costs few system calls.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd(fd)
    {
        struct stat status {};
        if (fstat(fd, &status) != 0) Fail("cannot read the file's size");
        size = status.st_size;
    }

    long long Size() const { return size; }

    // count bytes at offset, or false when the file ends before them.
    bool Read(long long offset, uint8_t* out, size_t count)
    {
        if (offset < 0 || offset + static_cast<long long>(count) > size) return false;
        if (offset < windowStart || offset + static_cast<long long>(count) > windowStart + windowLength) {
            windowStart = offset;
            windowLength = 0;
            const long long wanted = static_cast<long long>(std::max(count, WINDOW));
            window.resize(static_cast<size_t>(wanted));
            while (windowLength < wanted && windowStart + windowLength < size) {
                const ssize_t got = pread(fd, window.data() + windowLength, static_cast<size_t>(wanted - windowLength),
                                          windowStart + windowLength);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) Fail("cannot read the file");
                if (got == 0) break;
                windowLength += got;
            }
            if (static_cast<long long>(count) > windowLength) return false;
        }
        std::memcpy(out, window.data() + (offset - windowStart), count);
        return true;
    }

    void Write(long long offset, const uint8_t* data, size_t count)
    {
        windowLength = 0;
        for (size_t done = 0; done < count;) {
            const ssize_t wrote = pwrite(fd, data + done, count - done, offset + static_cast<long long>(done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) Fail("cannot amend the file");
            done += static_cast<size_t>(wrote);
        }
    }

    void Cut(long long length)
    {
        if (length >= size) return;
        if (ftruncate(fd, length) != 0) Fail("cannot cut the file");
        size = length;
        windowLength = 0;
    }

private:
    static constexpr size_t WINDOW = 64 << 10;

    [[noreturn]] static void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

    const int fd;
    long long size = 0;
    std::vector<uint8_t> window;
    long long windowStart = 0;
    long long windowLength = 0;
};

uint64_t BigEndian(const uint8_t* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

uint32_t LittleEndian32(const uint8_t* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutLittleEndian32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Matroska (EBML): elements of an id and a size, each a variable-length number whose first
// byte's leading zeros tell its length.
namespace Matroska {

constexpr uint32_t EBML = 0x1A45DFA3;
constexpr uint32_t SEGMENT = 0x18538067;
constexpr uint32_t INFO = 0x1549A966;
constexpr uint32_t TIMESTAMP_SCALE = 0x2AD7B1;
constexpr uint32_t DURATION = 0x4489;
constexpr uint32_t VOID = 0xEC;
constexpr uint32_t CLUSTER = 0x1F43B675;
constexpr uint32_t TIMESTAMP = 0xE7;
constexpr uint32_t SIMPLE_BLOCK = 0xA3;
constexpr uint32_t BLOCK_GROUP = 0xA0;
constexpr uint32_t BLOCK = 0xA1;
constexpr uint32_t BLOCK_DURATION = 0x9B;
constexpr long long DEFAULT_TIMESTAMP_SCALE = 1000000;  // ns
// What a writer keeps for the duration it learns only at the end: a Void element as long as
// a Duration one (an id of 2 bytes, a size of 1, a float of 8).
constexpr long long DURATION_ELEMENT_BYTES = 11;

struct Element {
    uint32_t id = 0;  // with its length marker, as ids are written
    long long start = 0;
    long long content = 0;  // where its content starts
    long long size = 0;
    bool sizeUnknown = false;  // a writer that did not know it yet (all ones)
    long long End() const { return content + size; }
};

// The variable-length number at offset: its value (keepMarker: with the length marker, as for
// ids) and its length; false when it is not all in the file or is no such number.
bool ReadNumber(FileBytes& file, long long offset, bool keepMarker, uint64_t& value, int& length, bool& allOnes)
{
    uint8_t bytes[8];
    if (!file.Read(offset, bytes, 1) || bytes[0] == 0) return false;
    length = 1;
    while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
    if (!file.Read(offset, bytes, static_cast<size_t>(length))) return false;
    value = keepMarker ? bytes[0] : bytes[0] & ((0x80 >> (length - 1)) - 1);
    for (int i = 1; i < length; ++i) value = value << 8 | bytes[i];
    allOnes = !keepMarker && value == (uint64_t{1} << (7 * length)) - 1;
    return true;
}

bool ReadElement(FileBytes& file, long long offset, Element& element)
{
    uint64_t id, size;
    int idLength, sizeLength;
    bool unused, unknown;
    if (!ReadNumber(file, offset, true, id, idLength, unused) || idLength > 4) return false;
    if (!ReadNumber(file, offset + idLength, false, size, sizeLength, unknown)) return false;
    element.id = static_cast<uint32_t>(id);
    element.start = offset;
    element.content = offset + idLength + sizeLength;
    element.size = unknown ? 0 : static_cast<long long>(size);
    element.sizeUnknown = unknown;
    return !unknown ? element.size >= 0 : true;
}

// The children of parent that are in the file whole, in order.
std::vector<Element> Children(FileBytes& file, const Element& parent)
{
    std::vector<Element> children;
    for (long long at = parent.content; at < parent.End();) {
        Element child;
        if (!ReadElement(file, at, child) || child.sizeUnknown || child.End() > parent.End()) break;
        children.push_back(child);
        at = child.End();
    }
    return children;
}

uint64_t UnsignedContent(FileBytes& file, const Element& element)
{
    uint8_t bytes[8];
    if (element.size < 1 || element.size > 8 || !file.Read(element.content, bytes, static_cast<size_t>(element.size))) {
        return 0;
    }
    return BigEndian(bytes, static_cast<size_t>(element.size));
}

// The end of the cluster's media, in the segment's timestamp units: the latest block's time,
// with its duration where the block says it, or else as long as the gap before it on its
// track (the pictures' frame period, a sound frame's length).
long long ClusterEnd(FileBytes& file, const Element& cluster)
{
    long long clusterTime = 0;
    struct Track {
        long long last = -1;
        long long before = -1;
        long long duration = -1;
    };
    std::map<uint64_t, Track> tracks;
    auto block = [&](const Element& element, long long duration) {
        uint64_t track;
        int length;
        bool unused;
        uint8_t relative[2];
        if (!ReadNumber(file, element.content, false, track, length, unused) ||
            !file.Read(element.content + length, relative, 2)) {
            return;
        }
        const long long time = clusterTime + static_cast<int16_t>(relative[0] << 8 | relative[1]);
        Track& each = tracks[track];
        each.before = each.last;
        each.last = time;
        each.duration = duration;
    };
    for (const Element& child : Children(file, cluster)) {
        if (child.id == TIMESTAMP) clusterTime = static_cast<long long>(UnsignedContent(file, child));
        if (child.id == SIMPLE_BLOCK) block(child, -1);
        if (child.id == BLOCK_GROUP) {
            const std::vector<Element> parts = Children(file, child);
            long long duration = -1;
            for (const Element& part : parts) {
                if (part.id == BLOCK_DURATION) duration = static_cast<long long>(UnsignedContent(file, part));
            }
            for (const Element& part : parts) {
                if (part.id == BLOCK) block(part, duration);
            }
        }
    }
    long long end = clusterTime;
    for (const auto& [number, track] : tracks) {
        const long long duration =
            track.duration >= 0 ? track.duration : track.before >= 0 ? track.last - track.before : 0;
        end = std::max(end, track.last + duration);
    }
    return end;
}

// Writes the duration into the room the writer kept for it in info, if it kept some and did
// not fill it.
void SetDuration(FileBytes& file, const Element& info, const Element& lastCluster)
{
    long long scale = DEFAULT_TIMESTAMP_SCALE;
    const Element* room = nullptr;
    const std::vector<Element> children = Children(file, info);
    for (const Element& child : children) {
        if (child.id == DURATION) return;
        if (child.id == TIMESTAMP_SCALE) scale = static_cast<long long>(UnsignedContent(file, child));
        if (child.id == VOID && child.End() - child.start == DURATION_ELEMENT_BYTES) room = &child;
    }
    if (!room || scale <= 0) return;
    const double duration = static_cast<double>(ClusterEnd(file, lastCluster));
    uint64_t bits;
    std::memcpy(&bits, &duration, sizeof bits);
    std::array<uint8_t, DURATION_ELEMENT_BYTES> element{0x44, 0x89, 0x88};
    for (int i = 0; i < 8; ++i) element[3 + i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
    file.Write(room->start, element.data(), element.size());
}

long long Cut(FileBytes& file)
{
    Element header, segment;
    if (!ReadElement(file, 0, header) || header.id != EBML || header.sizeUnknown) return 0;
    if (!ReadElement(file, header.End(), segment) || segment.id != SEGMENT) return 0;
    const long long end = segment.sizeUnknown ? file.Size() : std::min(segment.End(), file.Size());
    long long kept = 0;
    Element info, lastCluster;
    bool anyCluster = false, anyInfo = false;
    for (long long at = segment.content; at < end;) {
        Element child;
        if (!ReadElement(file, at, child) || child.sizeUnknown || child.End() > end) break;
        if (child.id == INFO) {
            info = child;
            anyInfo = true;
        }
        if (child.id == CLUSTER) {
            lastCluster = child;
            anyCluster = true;
        }
        // Whole elements after the last cluster (the index a writer adds at the end) stay.
        if (anyCluster) kept = child.End();
        at = child.End();
    }
    if (!anyCluster) return 0;
    file.Cut(kept);
    if (anyInfo) SetDuration(file, info, lastCluster);
    return kept;
}

}  // namespace Matroska

// MOV and MP4: boxes of a 32-bit size (1: a 64-bit one follows the type; 0: to the end of
// the file) and a four-letter type. While recording, a header (moov) and then fragments: the
// index of some samples (moof) and the samples (mdat).
namespace Mov {

long long Cut(FileBytes& file)
{
    long long kept = 0;
    bool header = false, samples = false, pendingFragment = false;
    for (long long at = 0; at + 8 <= file.Size();) {
        uint8_t head[16];
        if (!file.Read(at, head, 8)) break;
        long long size = static_cast<long long>(BigEndian(head, 4));
        long long headSize = 8;
        if (size == 1) {
            if (!file.Read(at, head, 16)) break;
            size = static_cast<long long>(BigEndian(head + 8, 8));
            headSize = 16;
        }
        // A box said to run to the end of the file is one its writer had not finished.
        if (size < headSize || at + size > file.Size()) break;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (type == "moov") header = true;
        // A fragment's index counts once its samples follow.
        if (type == "moof") {
            pendingFragment = true;
        } else {
            if (type == "mdat") {
                samples = true;
                pendingFragment = false;
            }
            if (header && samples && !pendingFragment) kept = at + size;
        }
        at += size;
    }
    if (kept == 0) return 0;
    file.Cut(kept);
    return kept;
}

}  // namespace Mov

// MPEG audio Layer III frames (after an ID3v2 tag): each begins with a head that gives its
// length.
namespace Mp3 {

constexpr int BITRATES_V1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int BITRATES_V2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int SAMPLE_RATES_V1[4] = {44100, 48000, 32000, 0};
// A lone frame is the writer's information frame, which holds no sound.
constexpr int MIN_FRAMES = 2;

// The length of the frame whose head is h; 0 when h is no Layer III head.
long long FrameLength(const uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (h[1] >> 1) & 3;    // 1: Layer III
    if (version == 1 || layer != 1) return 0;
    const int kbits = (version == 3 ? BITRATES_V1 : BITRATES_V2)[h[2] >> 4];
    int rate = SAMPLE_RATES_V1[(h[2] >> 2) & 3];
    if (kbits == 0 || rate == 0) return 0;
    rate >>= version == 3 ? 0 : version == 2 ? 1 : 2;
    const int padding = (h[2] >> 1) & 1;
    return (version == 3 ? 144000LL : 72000LL) * kbits / rate + padding;
}

long long Cut(FileBytes& file)
{
    long long at = 0;
    uint8_t head[10];
    if (file.Read(0, head, 10) && std::memcmp(head, "ID3", 3) == 0) {
        const long long size = (head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F);
        at = 10 + size + ((head[5] & 0x10) ? 10 : 0);
    }
    int frames = 0;
    while (file.Read(at, head, 4)) {
        const long long length = FrameLength(head);
        if (length == 0 || at + length > file.Size()) break;
        at += length;
        ++frames;
    }
    if (frames < MIN_FRAMES) return 0;
    // An ID3v1 tag a writer adds at the end.
    if (file.Read(at, head, 3) && std::memcmp(head, "TAG", 3) == 0 && at + 128 <= file.Size()) at += 128;
    file.Cut(at);
    return at;
}

}  // namespace Mp3

// AAC in ADTS frames: each begins with a head that gives its length.
namespace Adts {

long long Cut(FileBytes& file)
{
    long long at = 0;
    int frames = 0;
    uint8_t head[7];
    while (file.Read(at, head, sizeof head)) {
        if (head[0] != 0xFF || (head[1] & 0xF6) != 0xF0) break;
        const long long length = (head[3] & 0x03) << 11 | head[4] << 3 | head[5] >> 5;
        if (length < static_cast<long long>(sizeof head) || at + length > file.Size()) break;
        at += length;
        ++frames;
    }
    if (frames == 0) return 0;
    file.Cut(at);
    return at;
}

}  // namespace Adts

// WAV: a RIFF file of chunks; the samples in the data chunk, whose size (and the file's) a
// writer that streams leaves open until the end.
namespace Wav {

long long Cut(FileBytes& file)
{
    uint8_t head[12];
    if (!file.Read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
    long long blockAlign = 0;
    for (long long at = 12; file.Read(at, head, 8);) {
        const long long size = LittleEndian32(head + 4);
        const long long content = at + 8;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            uint8_t format[16];
            if (size < 16 || !file.Read(content, format, sizeof format)) return 0;
            blockAlign = format[12] | format[13] << 8;
        }
        if (std::memcmp(head, "data", 4) == 0) {
            if (blockAlign <= 0) return 0;
            const long long whole = (file.Size() - content) / blockAlign * blockAlign;
            if (whole <= 0) return 0;
            if (size != 0 && size <= whole) return file.Size();  // finished: its sizes are right
            file.Cut(content + whole);
            const long long riff = content + whole - 8;
            if (riff <= 0xFFFFFFFFLL) {
                uint8_t bytes[4];
                PutLittleEndian32(bytes, static_cast<uint32_t>(whole));
                file.Write(at + 4, bytes, 4);
                PutLittleEndian32(bytes, static_cast<uint32_t>(riff));
                file.Write(4, bytes, 4);
            }
            return content + whole;
        }
        at = content + size + (size & 1);
    }
    return 0;
}

}  // namespace Wav

}  // namespace

long long CutToWhatPlays(int fd, const std::string& extension)
{
    FileBytes file(fd);
    if (extension == "mkv") return Matroska::Cut(file);
    if (extension == "mov") return Mov::Cut(file);
    if (extension == "mp3") return Mp3::Cut(file);
    if (extension == "aac") return Adts::Cut(file);
    if (extension == "wav") return Wav::Cut(file);
    throw std::invalid_argument("No container '" + extension + "' to cut");
}

}  // namespace Quolin::Host
