#include "platform/media/FFmpegLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include <glog/logging.h>

namespace Quolin::Proc {

namespace {

thread_local bool silenced = false;
thread_local int printPrefix = 1;  // av_log_format_line2's state between the pieces of a line

int VerbosityOf(int level)
{
    if (level <= AV_LOG_WARNING) return 10;
    if (level <= AV_LOG_INFO) return 30;
    return 4000;
}

void LogToGlog(void* object, int level, const char* format, va_list arguments)
{
    if (silenced) return;
    if (level > AV_LOG_ERROR && !VLOG_IS_ON(VerbosityOf(level))) return;
    char line[1024];
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    if (length == 0) return;
    if (level <= AV_LOG_ERROR) {
        LOG(WARNING) << "FFmpeg: " << line;
    } else {
        VLOG(VerbosityOf(level)) << "FFmpeg: " << line;
    }
}

}  // namespace

void RouteFFmpegLogToGlog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Messages up to the verbose ones reach the callback, and glog's verbosity decides
        // what is kept; debug messages are left out, as some cost time to make.
        av_log_set_level(AV_LOG_VERBOSE);
        av_log_set_callback(LogToGlog);
    });
}

SilenceFFmpegLog::SilenceFFmpegLog() : previous(silenced) { silenced = true; }

SilenceFFmpegLog::~SilenceFFmpegLog() { silenced = previous; }

}  // namespace Quolin::Proc
