/*
 * Runs shell commands and turns the text or bytes they print into values a test can compare.
 * RunCommand is where the process is started; the other functions build a command line, pass the
 * file name through Quote and parse what comes back. Only standard output is collected, so a
 * command whose messages matter joins standard error to it with 2>&1.
 */
#include "tests/support/FFmpegTools.h"

#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Quolin::Test {

std::string RunCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Cannot run " + command);
    std::string output;
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    // The exit status is dropped here; a caller that needs it has the shell echo it into the
    // output, as DecodeErrors does.
    pclose(pipe);
    return output;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and opens
    // it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string DecodeErrors(const std::string& file)
{
    return RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null - 2>&1 || echo \"(exit $?)\"");
}

std::vector<Span> Silences(const std::string& file, int noiseDb, double seconds)
{
    const std::string output =
        RunCommand("ffmpeg -nostdin -v info -i " + Quote(file) + " -map 0:a -af silencedetect=noise=" +
                   std::to_string(noiseDb) + "dB:duration=" + std::to_string(seconds) + " -f null - 2>&1");
    std::vector<Span> silences;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("silence_start: "); at != std::string::npos) {
            // 15 is the length of "silence_start: ". The end stays infinite unless a later
            // silence_end line replaces it.
            silences.push_back({std::strtod(line.c_str() + at + 15, nullptr), std::numeric_limits<double>::infinity()});
        } else if (const auto end = line.find("silence_end: "); end != std::string::npos && !silences.empty()) {
            silences.back().end = std::strtod(line.c_str() + end + 13, nullptr);
        }
    }
    return silences;
}

Abruptness LargestSecondDifference(const std::string& file)
{
    const std::string probed =
        RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate -of csv=p=0 " + Quote(file));
    int rate = 0, channels = 0;
    // ffprobe prints the rate before the channels, as in "48000,2". A file without sound gives no
    // match and so a zero result.
    if (std::sscanf(probed.c_str(), "%d,%d", &rate, &channels) != 2 || rate <= 0 || channels <= 0) return {};
    const std::string bytes = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a:0 -f s16le - 2>/dev/null");
    const size_t frames = bytes.size() / 2 / channels;
    auto sample = [&](size_t frame, int channel) {
        int16_t value;
        std::memcpy(&value, bytes.data() + (frame * channels + channel) * 2, 2);
        return static_cast<double>(value);
    };
    Abruptness result;
    // Both neighbours of i must exist; i + 1 < frames also holds for no frames, where frames - 1
    // would wrap around.
    for (size_t i = 1; i + 1 < frames; ++i) {
        for (int channel = 0; channel < channels; ++channel) {
            const double second = std::fabs(sample(i + 1, channel) - 2 * sample(i, channel) + sample(i - 1, channel));
            if (second > result.largest) result = {second, static_cast<double>(i) / rate};
        }
    }
    return result;
}

}  // namespace Quolin::Test
