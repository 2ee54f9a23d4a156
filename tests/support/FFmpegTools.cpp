/*
 * Runs shell commands and turns what FFmpeg prints into values a test can compare. DecodeErrors
 * and Silences build a command line with Quote around the file name and read the result through
 * RunCommand.
 */
#include "tests/support/FFmpegTools.h"

#include <stdio.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Quolin::Test {

std::string RunCommand(const std::string& command)
{
    // Only standard output comes through the pipe, so commands that need the error stream add
    // 2>&1. A command that the shell cannot find does not throw here; it just yields no output.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Cannot run " + command);
    std::string output;
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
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
    // silencedetect reports through the log at info level, hence -v info and the redirected error
    // stream.
    const std::string output =
        RunCommand("ffmpeg -nostdin -v info -i " + Quote(file) + " -map 0:a -af silencedetect=noise=" +
                   std::to_string(noiseDb) + "dB:duration=" + std::to_string(seconds) + " -f null - 2>&1");
    std::vector<Span> silences;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("silence_start: "); at != std::string::npos) {
            // The end stays infinite unless a later silence_end line fills it in. 15 and 13 are
            // the lengths of the two labels, so parsing starts at the number.
            silences.push_back({std::strtod(line.c_str() + at + 15, nullptr), std::numeric_limits<double>::infinity()});
        } else if (const auto end = line.find("silence_end: "); end != std::string::npos && !silences.empty()) {
            silences.back().end = std::strtod(line.c_str() + end + 13, nullptr);
        }
    }
    return silences;
}

}  // namespace Quolin::Test
