#pragma once
// PulseCapture: records one PulseAudio source (PipeWire's pulse server too) through libpulse,
// on a connection of its own (the Linux layer's PulseConnection), for DeviceReader.
//
//   PulseCapture capture("pulse:mic", "alsa_input.usb-mic");
//   capture.Open(deadline);                          // recording once it returns
//   PulseCapture::Piece piece;
//   while (capture.Read(frame, piece, deadline) == PulseCapture::Result::Frame) ...
//   capture.Interrupt();                             // from any thread: Open or Read return
//
// The stream stays on its source: PulseAudio would move a stream whose source goes away to
// another source (another microphone); this one fails instead, and Read reports the loss.
// Frames are 20 ms of 48 kHz stereo s16, in buffers from a pool. Each comes with the up-time
// at which its first sample was recorded, as the server's latency says: the sound is
// continuous, so that time is read off the sample count and the newest measurement, and a
// frame says when samples were lost before it (the server dropped them, or the source was
// suspended meanwhile).
//
// Threads: Open and Read on one thread at a time (the reader's); Interrupt from any thread.
// The destructor neither on libpulse's thread nor while Open or Read run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backend/DeviceError.h"
#include "backend/SampleRing.h"
#include "platform/capture/Constant.h"
#include "platform/linux/pulse/PulseConnection.h"

struct AVBufferPool;
struct AVFrame;
struct pa_stream;
struct pa_timing_info;

namespace Quolin::Backend {

class PulseCapture final : private Linux::PulseConnection::Listener {
public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int CHANNELS = 2;
    static constexpr int FRAME_SAMPLES = SAMPLE_RATE / 50;

    // id names the device in messages; source is the PulseAudio source to record.
    PulseCapture(std::string id, std::string source);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Connects to the server the environment names and starts recording the source; returns
    // once the server records for this stream. Throws DeviceError: ERROR_DEVICE_FAILED
    // ("cannot open: ...") when the server or the source cannot be had by deadline, and
    // ERROR_UNKNOWN after Interrupt.
    void Open(std::chrono::steady_clock::time_point deadline);

    struct Piece {
        long long captured = 0;  // up-time at which the frame's first sample was recorded
        bool afterLoss = false;  // samples were lost just before this frame
    };
    enum class Result { Frame, Interrupted, TimedOut };
    // Waits until deadline for the next frame; fills frame with it (a new reference to a
    // pooled buffer) and piece with its time. Throws DeviceError once the source or the
    // server has gone away (ERROR_DEVICE_LOST) or the stream failed (ERROR_DEVICE_FAILED),
    // after every sample recorded before has been read.
    Result Read(AVFrame* frame, Piece& piece, std::chrono::steady_clock::time_point deadline);

    void Interrupt();

    // The up-time at which the first of `waiting` samples not read yet (the last of them had
    // come by now) was recorded, by timing (libpulse's latest word on the stream; null when it
    // has none) taken at up-time now and wall-clock time wallNow (us), and by continuation:
    // where the samples counted since the last stamp put it (NO_VALUE: none yet). The
    // word holds, but puts the sound no later than both the count and the arrival do. Any thread.
    static long long FirstUnreadTime(const pa_timing_info* timing, long long now, long long wallNow, long long waiting,
                                     long long continuation);

private:
    enum class Phase { Connecting, Recording, Failed };

    // libpulse's thread, loop lock held.
    void OnConnected(pa_context* context) override;
    void OnDisconnected(const std::string& why) override;
    void OnStreamState();
    void OnReadable();
    // The up-time at which the first sample not read yet was recorded; continuation as above.
    long long FirstUnreadTime(long long continuation) const;
    void Fail(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& reason);
    // The server's error, as a loss of the device while recording (loss says how) and as a
    // failure to open before.
    void Fail(const char* loss, const std::string& error);

    // Waits for done(), Interrupt or deadline; throws as Open does for the last two.
    template <class Done>
    void WaitFor(Done done, std::chrono::steady_clock::time_point deadline, const char* what);
    void Disconnect();

    const std::string id;
    const std::string source;
    pa_stream* stream = nullptr;  // under the loop lock
    AVBufferPool* pool = nullptr;

    std::mutex mutex;
    std::condition_variable changed;  // with mutex: any of the fields below changed
    bool interrupted = false;         // guarded by mutex
    bool contextReady = false;        // guarded by mutex
    Phase phase = Phase::Connecting;  // guarded by mutex
    Grabix::ICaptureSessionObserver::ErrorType failureType{};  // guarded by mutex
    std::string failure;              // guarded by mutex: why, once phase is Failed
    // What the server sent and Read has not taken yet.
    SampleRing ring;                  // guarded by mutex
    // The newest measurement: the sample at anchorPosition was recorded at anchorTime.
    long long anchorPosition = 0;     // guarded by mutex
    long long anchorTime = Grabix::Constant::NO_VALUE;  // guarded by mutex; NO_VALUE before the first
    bool lossPending = false;         // guarded by mutex: samples lost before the next frame

    // Last: it goes first, and no callback runs once it has gone.
    Linux::PulseConnection connection{*this, "CaptureUtil"};
};

}  // namespace Quolin::Backend
