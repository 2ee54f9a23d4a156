#pragma once
// One --audio of capture-record's command line: a sound device, the level it is recorded at and
// how far it is moved on the recording's time line.
//
//   AudioSource mic = ParseAudioSource("pulse:mic,gain=-6dB,offset=80ms");   // throws UsageError
//   mic.device;   // "pulse:mic"
//   mic.gainDb;   // -6
//   mic.offset;   // 80000 us: its sound lands 80 ms later (a microphone's latency the other way)
//
// Options follow the device, each ",NAME=VALUE": gain in dB ("-6dB", "3", "+2.5dB"), offset in
// milliseconds or seconds ("80ms", "-40", "0.1s"); a positive offset makes the sound later, a
// negative earlier, as ffmpeg's -itsoffset does. Only the options at the end count as options, so
// a device name may hold a comma.
//
// Threads: none of its own; pure functions.

#include <string>

namespace Quolin::Host {

struct AudioSource {
    static constexpr double MAX_GAIN_DB = 40;          // either way
    static constexpr long long MAX_OFFSET = 10000000;  // us, either way

    std::string device;
    double gainDb = 0;
    long long offset = 0;  // us

    bool Plain() const { return gainDb == 0 && offset == 0; }
};

// Throws UsageError for an empty device, an unknown option, or a value out of range.
AudioSource ParseAudioSource(const std::string& text);

}  // namespace Quolin::Host
