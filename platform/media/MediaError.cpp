#include "platform/media/MediaError.h"

#include "platform/media/FramePayload.h"

namespace Quolin::Proc {

namespace {

std::string Compose(const std::string& action, const std::string& path, int code)
{
    std::string text = action;
    if (!path.empty()) text += " '" + path + "'";
    return text + ": " + FFmpegErrorText(code);
}

}  // namespace

MediaError::MediaError(const std::string& action, const std::string& path, int code)
    : std::runtime_error(Compose(action, path, code)), action(action), path(path), code(code)
{
}

int CheckFFmpeg(int result, const char* action, const std::string& path)
{
    if (result < 0) throw MediaError(action, path, result);
    return result;
}

}  // namespace Quolin::Proc
