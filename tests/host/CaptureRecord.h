#pragma once
// Running capture-record in the end-to-end tests, and reading what it says.
//
//   const ProcessResult result = RunProcess(Command({"--output", directory.File("take")}));
//   EXPECT_NEAR(SummaryLength(result.err), Probe::Of(file).duration, 0.006);
//   const Counted pictures = SummaryCounts(result.err, "video");   // frames and skipped
//   child.WaitForOutput([](const std::string&, const std::string& err) { return ProgressSeconds(err) >= 3; });

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace Quolin::Test {

// capture-record with arguments.
std::vector<std::string> Command(std::vector<std::string> arguments);
// arguments, those of the form "@/NAME" standing for NAME in directory.
std::vector<std::string> In(const TempDir& directory, std::vector<std::string> arguments);

std::string Trimmed(std::string text);
size_t Lines(const std::string& text);
// The lines of text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The latest progress line ("    3.0 s  video ..."), also of a terminal's output, where they
// follow one another after carriage returns; empty before the first.
std::string LatestProgress(const std::string& err);
// The seconds of the latest progress line; -1 before the first.
double ProgressSeconds(const std::string& err);
// The length in the summary ("capture-record: 5.00 s, ..."); -1 when there is none.
double SummaryLength(const std::string& err);

// What the summary says of the pictures of a file ("  video: 59 frames, 1 skipped, 0 filler,
// 0.00 s filled, 1 repeated, ..."): of the file at path, whose summary begins with the line
// that names it, or of the first file.
struct Counted {
    long long frames = -1;  // -1: the summary has no such line
    long long skipped = -1;
    long long repeated = -1;  // slots that repeat the picture before, in place of lost ones
};
Counted SummaryCounts(const std::string& err, const std::string& kind, const std::string& path = "");

}  // namespace Quolin::Test
