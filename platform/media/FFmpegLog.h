#pragma once
// FFmpeg's log, routed to glog: errors as warnings (whatever fails for good is also thrown),
// warnings at verbosity 10, information at 30, the rest at 4000. Installed once, process-wide,
// when the framework's CoreManager starts.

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

}  // namespace Quolin::Proc
