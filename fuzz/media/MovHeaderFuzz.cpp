// A MOV file's fragments indexed and its header completed, from any bytes: what the muxer
// reads back of its own file must never make it read or write out of bounds, whatever a
// disk gave back.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/media/MovBox.h"
#include "platform/media/MovFragments.h"
#include "platform/media/MovHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Quolin::Proc;
    auto read = [&](uint64_t offset, uint8_t* out, size_t count) -> size_t {
        if (offset >= size) return 0;
        const size_t available = std::min<size_t>(count, size - static_cast<size_t>(offset));
        std::memcpy(out, data + offset, available);
        return available;
    };
    try {
        const MovFileIndex index = IndexMovFile(read, size);
        CompleteMovHeader(index.moov, index.tracks, {{1000, 1024, 48000}, {0, 0, 1}});
    } catch (const MovFormatError&) {
    }
    return 0;
}
