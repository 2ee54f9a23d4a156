#pragma once
// FFmpeg's command-line tools, run on a test's files through the shell.
//
//   EXPECT_EQ(DecodeErrors(directory.File("out.mkv")), "");
//   const std::string packets = RunCommand("ffprobe -v error -show_packets " + Quote(file));

#include <string>
#include <vector>

namespace Quolin::Test {

// The command's standard output. Throws std::runtime_error when it cannot be run.
std::string RunCommand(const std::string& command);
// text as one shell word.
std::string Quote(const std::string& text);
// What ffmpeg says while decoding the whole file (-v error), and its exit status when that is
// not 0: empty for a file that decodes cleanly.
std::string DecodeErrors(const std::string& file);

// A stretch of a file, in seconds.
struct Span {
    double start;
    double end;
};
// The stretches of the file's sound quieter than noiseDb (-50, say) for at least seconds, as
// FFmpeg's silencedetect finds them; one that lasts to the end of the file ends at infinity.
std::vector<Span> Silences(const std::string& file, int noiseDb, double seconds);

// Where the file's sound (decoded to 16 bits) changes most abruptly: the largest second
// difference of any channel's samples, x[i+1] - 2 x[i] + x[i-1], and the time (s) of the
// sample i. A click stands out: a steady tone of -12 dBFS at 660 Hz peaks at about 61.
struct Abruptness {
    double largest = 0;
    double at = 0;
};
Abruptness LargestSecondDifference(const std::string& file);

}  // namespace Quolin::Test
