// Feeds VideoCaptureSettingsFilter::Process arbitrary sizes and rationals, several calls
// into one map, and checks what it must keep true whatever the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>

#include <glog/logging.h>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"

using Quolin::Grabix::VideoCaptureSettingsFilter;

namespace {

template <class Value>
bool Take(const uint8_t*& data, size_t& size, Value& value)
{
    if (size < sizeof value) return false;
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FLAGS_v = 30;  // the log lines are part of what runs
    FLAGS_logtostderr = false;
    FLAGS_minloglevel = 3;
    return 0;
}

// True when every size and rate of before is still in after: the filter only adds.
bool OnlyAdded(const VideoCaptureSettingsFilter::Modes& before, const VideoCaptureSettingsFilter::Modes& after)
{
    for (const auto& [size, rates] : before) {
        const auto entry = after.find(size);
        if (entry == after.end() || !std::includes(entry->second.begin(), entry->second.end(), rates.begin(), rates.end())) {
            return false;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VideoCaptureSettingsFilter::Modes modes;
    uint32_t width = 0, height = 0;
    long long n1 = 0, d1 = 0, n2 = 0, d2 = 0;
    while (Take(data, size, width) && Take(data, size, height) && Take(data, size, n1) && Take(data, size, d1) &&
           Take(data, size, n2) && Take(data, size, d2)) {
        // boost::rational throws on a zero denominator and cannot negate LLONG_MIN; keep the
        // inputs in the range a rational can hold.
        if (d1 == 0 || d2 == 0 || n1 == LLONG_MIN || n2 == LLONG_MIN || d1 == LLONG_MIN || d2 == LLONG_MIN) continue;
        const VideoCaptureSettingsFilter::FrameRateRange range{{n1, d1}, {n2, d2}};
        const VideoCaptureSettingsFilter::Modes before = modes;
        VideoCaptureSettingsFilter::Process(width, height, range, modes);
        if (!OnlyAdded(before, modes)) __builtin_trap();
        if (modes.size() > before.size() + 1) __builtin_trap();
        if (width == 0 || height == 0) {
            if (modes != before) __builtin_trap();
            continue;
        }
        auto entry = modes.find({width, height});
        if (entry != modes.end() && entry->second.empty()) __builtin_trap();
    }
    return 0;
}
