#include "platform/media/FFmpegLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include <glog/logging.h>

namespace Quolin::Proc {

namespace {

thread_local bool silenced = false;
thread_local int printPrefix = 1;  // av_log_format_line2's state between the pieces of a line

std::mutex secretsMutex;
std::vector<std::string> hiddenSecrets;  // guarded by secretsMutex; one entry per holder's secret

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
    const std::string shown = MaskLogSecrets(line);
    if (level <= AV_LOG_ERROR) {
        LOG(WARNING) << "FFmpeg: " << shown;
    } else {
        VLOG(VerbosityOf(level)) << "FFmpeg: " << shown;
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

HiddenInFFmpegLog::HiddenInFFmpegLog(std::vector<std::string> secrets) : secrets(std::move(secrets))
{
    this->secrets.erase(std::remove(this->secrets.begin(), this->secrets.end(), std::string()), this->secrets.end());
    std::lock_guard<std::mutex> lock(secretsMutex);
    hiddenSecrets.insert(hiddenSecrets.end(), this->secrets.begin(), this->secrets.end());
}

HiddenInFFmpegLog::~HiddenInFFmpegLog()
{
    std::lock_guard<std::mutex> lock(secretsMutex);
    for (const std::string& secret : secrets) {
        const auto found = std::find(hiddenSecrets.begin(), hiddenSecrets.end(), secret);
        if (found != hiddenSecrets.end()) hiddenSecrets.erase(found);
    }
}

std::string MaskLogSecrets(std::string text)
{
    std::lock_guard<std::mutex> lock(secretsMutex);
    // The longest first: a secret that holds a shorter one is masked whole.
    std::vector<const std::string*> longestFirst;
    for (const std::string& secret : hiddenSecrets) longestFirst.push_back(&secret);
    std::sort(longestFirst.begin(), longestFirst.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* secret : longestFirst) {
        for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 4)) {
            text.replace(at, secret->size(), "****");
        }
    }
    return text;
}

}  // namespace Quolin::Proc
