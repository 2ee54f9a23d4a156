#pragma once
// Captures what glog logs while it lives, and raises the verbosity for that time.
//
//   LogCapture log(30);
//   ...code that logs...
//   EXPECT_TRUE(log.Contains("640x480, 5/1 - 30/1 Hz found"));

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Quolin::Test {

class LogCapture : public google::LogSink {
public:
    struct Line {
        google::LogSeverity severity;
        std::string file;
        std::string text;
    };

    explicit LogCapture(int verbosity = 0);
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const struct ::tm* time, const char* message, size_t messageLength) override;

    std::vector<Line> Lines() const;
    // Lines whose text is exactly text.
    int Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    int CountSeverity(google::LogSeverity severity) const;

private:
    int previousVerbosity;
    mutable std::mutex mutex;
    std::vector<Line> lines;  // guarded by mutex
};

}  // namespace Quolin::Test
