#pragma once
// MediaError: how the media framework reports a failure of FFmpeg or of the file it writes.
// The message carries FFmpeg's own reason and the file concerned, for example
//   Cannot write to '/home/me/rec.mkv': No space left on device
// so that a host can show it as it is.
//
//   try { ... } catch (const MediaError& error) { if (error.Code() == AVERROR(ENOSPC)) ... }

#include <stdexcept>
#include <string>

namespace Quolin::Proc {

class MediaError : public std::runtime_error {
public:
    // action says what failed ("Cannot write to"); code is an FFmpeg error code (AVERROR).
    MediaError(const std::string& action, const std::string& path, int code);

    // The FFmpeg error code (negative).
    int Code() const noexcept { return code; }
    // What failed, without the file and the reason: "Cannot write to".
    const std::string& Action() const noexcept { return action; }
    // The file concerned; empty when none is.
    const std::string& Path() const noexcept { return path; }

private:
    std::string action;
    std::string path;
    int code;
};

// Throws MediaError when result is an FFmpeg error (negative); gives result otherwise.
int CheckFFmpeg(int result, const char* action, const std::string& path);

// For a call that gives how many items (samples, picture rows) it handled out of expected:
// 0 when it handled them all, else the error to report, result itself when that is FFmpeg's
// error code. Fewer items than expected would leave stale data behind them.
//
//   if (const int error = ShortfallError(sws_scale(...), height)) throw MediaError(..., error);
int ShortfallError(int result, int expected) noexcept;

}  // namespace Quolin::Proc
