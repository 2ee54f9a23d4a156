#pragma once
// FFmpeg's command-line tools, run on a test's files through the shell.
//
//   EXPECT_EQ(DecodeErrors(directory.File("out.mkv")), "");
//   const std::string packets = RunCommand("ffprobe -v error -show_packets " + Quote(file));

#include <string>

namespace Quolin::Test {

// The command's standard output. Throws std::runtime_error when it cannot be run.
std::string RunCommand(const std::string& command);
// text as one shell word.
std::string Quote(const std::string& text);
// What ffmpeg says while decoding the whole file (-v error), and its exit status when that is
// not 0: empty for a file that decodes cleanly.
std::string DecodeErrors(const std::string& file);

}  // namespace Quolin::Test
