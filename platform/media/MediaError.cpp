/*
 * Turns FFmpeg's result codes into exceptions whose whole message is composed once, when the
 * exception is built.
 */
#include "platform/media/MediaError.h"

extern "C" {
#include <libavutil/error.h>
}

#include "platform/media/FramePayload.h"

namespace Quolin::Proc {

namespace {

std::string Compose(const std::string& action, const std::string& path, int code)
{
    std::string text = action;
    // With an empty path the quotes go too, leaving "action: reason".
    if (!path.empty()) text += " '" + path + "'";
    return text + ": " + FFmpegErrorText(code);
}

}  // namespace

// The base is built before the members, so Compose reads the parameters.
MediaError::MediaError(const std::string& action, const std::string& path, int code)
    : std::runtime_error(Compose(action, path, code)), action(action), path(path), code(code)
{
}

int CheckFFmpeg(int result, const char* action, const std::string& path)
{
    if (result < 0) throw MediaError(action, path, result);
    return result;
}

int ShortfallError(int result, int expected) noexcept
{
    // An error code wins over the count: of 480 expected, -5 gives -5, 479 gives AVERROR_BUG and
    // 480 gives 0.
    if (result < 0) return result;
    // FFmpeg handles what it is given or fails: a short count is its fault.
    return result < expected ? AVERROR_BUG : 0;
}

}  // namespace Quolin::Proc
