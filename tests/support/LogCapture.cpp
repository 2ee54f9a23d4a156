/*
 * Registers itself with glog as a sink and keeps a copy of each message it is sent, for a test to
 * look up. Messages may come from any thread that logs, so the sink and the lookups share one
 * mutex. The previous verbosity returns when the object goes.
 */
#include "tests/support/LogCapture.h"

#include <algorithm>

namespace Quolin::Test {

LogCapture::LogCapture(int verbosity) : previousVerbosity(FLAGS_v)
{
    FLAGS_v = verbosity;
    google::AddLogSink(this);
}

LogCapture::~LogCapture()
{
    // The sink goes first, so that no message arrives while the members are being destroyed.
    google::RemoveLogSink(this);
    FLAGS_v = previousVerbosity;
}

void LogCapture::send(google::LogSeverity severity, const char* fullFilename, const char*, int, const struct ::tm*,
                      const char* message, size_t messageLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The text is taken by its length, because glog does not promise a terminating zero.
    lines.push_back(Line{severity, fullFilename, std::string(message, messageLength)});
}

std::vector<LogCapture::Line> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

int LogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const Line& line) { return line.text == text; }));
}

int LogCapture::CountSeverity(google::LogSeverity severity) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const Line& line) { return line.severity == severity; }));
}

}  // namespace Quolin::Test
