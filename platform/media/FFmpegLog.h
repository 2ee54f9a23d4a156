#pragma once
// FFmpeg's log, routed to glog: errors as warnings (whatever fails for good is also thrown),
// warnings at verbosity 10, information at 30, the rest at 4000. Installed once, process-wide,
// when the framework's CoreManager starts.

#include <string>
#include <vector>

namespace Quolin::Proc {

void RouteFFmpegLogToGlog();

// While one lives, what FFmpeg logs on this thread is dropped: for trying out encoders that
// may be missing their libraries.
class SilenceFFmpegLog {
public:
    SilenceFFmpegLog();
    ~SilenceFFmpegLog();
    SilenceFFmpegLog(const SilenceFFmpegLog&) = delete;
    SilenceFFmpegLog& operator=(const SilenceFFmpegLog&) = delete;

private:
    bool previous;
};

// While one lives, FFmpeg's log lines show each of its secrets as ****, wherever it stands:
// FFmpeg's protocols print their URLs' parts (an RTMP stream key among them) as they please.
// Any thread; the lines of every thread are masked.
class HiddenInFFmpegLog {
public:
    explicit HiddenInFFmpegLog(std::vector<std::string> secrets);
    ~HiddenInFFmpegLog();
    HiddenInFFmpegLog(const HiddenInFFmpegLog&) = delete;
    HiddenInFFmpegLog& operator=(const HiddenInFFmpegLog&) = delete;

private:
    std::vector<std::string> secrets;
};

// text with every secret that a HiddenInFFmpegLog holds as ****.
std::string MaskLogSecrets(std::string text);

}  // namespace Quolin::Proc
