#pragma once
// LibavInput: one device opened through libavdevice and libavformat as its InputPlan says, with
// the decoder of its stream, read one decoded frame at a time. DeviceReader's.
//
//   LibavInput input(plan, "v4l2:/dev/video0", true, stopRequested);   // opens; throws DeviceError
//   while (input.Read(decoded, deadline) == LibavInput::Result::Frame) ...
//   input.Wake();   // after setting stopRequested: a Read that waits for the device looks now
//
// Its DeviceErrors name the device and FFmpeg's reason; once a stop has been asked for they are
// of kind ERROR_UNKNOWN, which is no failure of the device.
//
// Threads: construction and Read on one thread at a time (the reader's); Wake from any thread.
// stopRequested is read on the reader's thread, also from inside FFmpeg's blocking calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "backend/DeviceError.h"
#include "backend/InputPlan.h"
#include "platform/foundation/Rational.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace Quolin::Backend {

// Makes libavdevice's inputs known to libavformat, once for the process. Any thread.
void RegisterLibavDevices();

class LibavInput {
public:
    // Opens the device and its decoder; video chooses its picture stream, else its sound.
    // Throws DeviceError.
    LibavInput(const InputPlan& plan, std::string id, bool video, const std::atomic<bool>& stopRequested);
    ~LibavInput();
    LibavInput(const LibavInput&) = delete;
    LibavInput& operator=(const LibavInput&) = delete;

    enum class Result { Frame, Stopped, TimedOut };
    // Reads and decodes until one frame is in frame (Frame), a stop has been asked for
    // (Stopped), or deadline has passed (TimedOut). Throws DeviceError when the device goes away
    // (ERROR_DEVICE_LOST; an X server that went away is named: "x11::1: the X server of display
    // :1 went away") or fails, or, on the first Read, gives many packets and nothing that
    // decodes.
    Result Read(AVFrame* frame, std::chrono::steady_clock::time_point deadline);
    // Ends a wait between two looks at a device that had nothing yet, once stopRequested is set.
    void Wake();

    // Packets that failed to decode (damaged pictures from a camera) since the last call.
    int TakeDecodingErrors();
    // The time base of the decoded frames' stamps.
    int StampNumerator() const { return stampNumerator; }
    int StampDenominator() const { return stampDenominator; }
    // Pictures per second: the plan's, else what the stream says; 0 when neither says.
    Core::Rational FrameRate() const { return frameRate; }

private:
    DeviceError Failure(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& what, int code) const;
    void Release();

    const std::string id;
    const std::atomic<bool>& stopRequested;
    const bool display;     // an X11 display's screen, read by x11grab
    const std::string url;  // what was opened: the display's name for a screen

    AVFormatContext* input = nullptr;
    int streamIndex = -1;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    int stampNumerator = 1;
    int stampDenominator = 1000000;
    Core::Rational frameRate{0};
    bool delivered = false;  // a Read has given a frame
    int decodingErrors = 0;
    // The Read under way gives up at this time; blocking calls look at it (reader's thread).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    std::mutex wakeMutex;
    std::condition_variable wake;  // with wakeMutex: stopRequested may have been set
};

}  // namespace Quolin::Backend
