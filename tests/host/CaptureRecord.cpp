/*
 * Builds command lines for capture-record and picks numbers out of the text it prints. The parsers
 * work on the whole of stderr as captured so far, going through it line by line, and keep no state
 * between calls, so a test can call them again as output grows. A value that isn't found comes
 * back as -1 or an empty string, not as a failure.
 */
#include "tests/host/CaptureRecord.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Quolin::Test {

std::vector<std::string> Command(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), CAPTURE_RECORD);
    return arguments;
}

std::vector<std::string> In(const TempDir& directory, std::vector<std::string> arguments)
{
    for (std::string& argument : arguments) {
        // Only a leading "@/" counts: "@/capture" becomes directory.File("capture"), while options
        // pass through unchanged.
        if (argument.rfind("@/", 0) == 0) argument = directory.File(argument.substr(2));
    }
    return arguments;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

size_t Lines(const std::string& text)
{
    // Counts line ends, so a last line without one is left out: "a\nb" gives 1.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened reads as "", the same as an empty one.
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the return.
    std::ofstream(path) << content;
}

std::string LatestProgress(const std::string& err)
{
    std::string latest;
    std::string text = err;
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        double seconds;
        // Two characters and the terminator: "%2s" reads "sk" from "skipped", which then differs
        // from "s". Needing the unit also keeps a number cut off mid-write from counting.
        char unit[3] = {};
        // Progress lines are indented; a terminal gets them after carriage returns.
        if (!line.empty() && line[0] == ' ' && std::sscanf(line.c_str(), " %lf %2s ", &seconds, unit) == 2 &&
            std::string(unit) == "s") {
            latest = line;
        }
    }
    return latest;
}

double ProgressSeconds(const std::string& err)
{
    double seconds = -1;
    const std::string latest = LatestProgress(err);
    if (!latest.empty()) std::sscanf(latest.c_str(), " %lf", &seconds);
    return seconds;
}

double SummaryLength(const std::string& err)
{
    double length = -1;
    for (const std::string& line : LinesStartingWith(err, "capture-record: ")) {
        double seconds;
        char unit[3] = {};
        // Messages without a number after the prefix fail to match; of several summaries the last
        // one wins.
        if (std::sscanf(line.c_str(), "capture-record: %lf %2[s,]", &seconds, unit) == 2) length = seconds;
    }
    return length;
}

Counted SummaryCounts(const std::string& err, const std::string& kind, const std::string& path)
{
    Counted counted;
    std::istringstream lines(err);
    bool inFile = false;
    const std::string head = "  " + kind + ": ";
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a terminal's line end
        if (line.rfind("capture-record: ", 0) == 0) {
            if (inFile) break;  // the next file's summary
            const std::string in = " in " + path;
            // A given path must end the line, so "/a/take" doesn't match a line ending in
            // "/a/take.mkv".
            inFile = path.empty() ? line.find(in) != std::string::npos
                                  : line.size() >= in.size() && line.compare(line.size() - in.size(), in.size(), in) == 0;
            continue;
        }
        if (inFile && line.rfind(head, 0) == 0) {
            // Read only to get past them to the repeated count. If the line stops matching early,
            // the later counts stay -1.
            long long fillers = 0;
            double filled = 0;
            std::sscanf(line.c_str() + head.size(), "%lld frames, %lld skipped, %lld filler, %lf s filled, %lld repeated",
                        &counted.frames, &counted.skipped, &fillers, &filled, &counted.repeated);
        }
    }
    return counted;
}

}  // namespace Quolin::Test
