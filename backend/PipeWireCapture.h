#pragma once
// PipeWireCapture: records one PipeWire node (pipewire:...) or the screen through the desktop
// portal (portal:screen) with the Linux layer's PipeWireStream, for DeviceReader.
//
//   PipeWireCapture capture(*device, Core::Rational(30));
//   capture.Open();                                // the portal may ask the user here
//   PipeWireCapture::Piece piece;
//   while (capture.Read(frame, piece, deadline) == PipeWireCapture::Result::Frame) ...
//   capture.Interrupt();                           // from any thread: Read returns
//
// A node with a frame rate of its own (a camera) gives each picture as it arrives, taken when it
// arrived. A source that sends a picture only when it changes (a screen cast: frame rate 0, so
// that a still desktop sends none for seconds) is sampled on the frame grid of the recording's
// rate instead: each Read waits for the next slot and gives the newest picture then, again if
// nothing changed, taken at the slot's time; a slot the reader comes to more than four periods
// late is given at once, marked late, for the reader to report skipped. Sound comes as the node
// delivers it, each piece taken when its first sample was.
//
// The portal's grant is kept: with a portal that can restore it, the restore token is stored
// (mode 0600, never logged) in $XDG_STATE_HOME/CaptureUtil, so that a later recording, in this
// process or another, casts the screen without asking the user again.
//
// Threads: Open and Read on one thread at a time (the reader's); Interrupt from any thread.
// The PipeWire thread hands frames over under the capture's own lock, which no caller holds
// while it calls into PipeWire. Destroy it on the reader's thread or any other but PipeWire's.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/Device.h"
#include "backend/DeviceError.h"
#include "backend/TimeGrid.h"
#include "platform/foundation/Rational.h"
#include "platform/linux/pipewire/PipeWireStream.h"

struct AVFrame;

namespace Quolin::Linux {
class ScreenCastPortal;
}

namespace Quolin::Backend {

class PipeWireCapture final : private Linux::PipeWireStream::Observer {
public:
    // frameRate: the rate to sample a picture source that has none of its own at; 0: 30 fps.
    PipeWireCapture(const Device& device, Core::Rational frameRate);
    ~PipeWireCapture();
    PipeWireCapture(const PipeWireCapture&) = delete;
    PipeWireCapture& operator=(const PipeWireCapture&) = delete;

    // Finds the node (or runs the portal's handshake, which blocks until the portal answers)
    // and starts recording it. Throws DeviceError: ERROR_DEVICE_FAILED naming what is missing
    // (no daemon, no such source, no portal, a portal that refused), ERROR_UNKNOWN after
    // Interrupt.
    void Open();

    struct Piece {
        long long taken = 0;     // up-time at which the picture, or the first sample, was taken
        bool afterLoss = false;  // sound: samples were lost just before this frame
        bool late = false;       // a sampled slot the reader came too late for: report it skipped
    };
    enum class Result { Frame, Interrupted, TimedOut };
    // Waits until deadline for the next frame (a sampled picture: its slot); fills frame with a
    // new reference to it and piece with its time. Throws DeviceError once the node has gone
    // (ERROR_DEVICE_LOST) or the stream failed (ERROR_DEVICE_FAILED), after the frames that
    // came before have been read; and, instead of timing out before the first frame, when the
    // node was never linked because it offers no format we read, or when a source that sends
    // pictures only when they change sent none (ERROR_DEVICE_FAILED, saying so).
    Result Read(AVFrame* frame, Piece& piece, std::chrono::steady_clock::time_point deadline);

    // Once a frame has been read: the rate of its pictures (the node's own, or the sampling
    // rate of a source without one).
    Core::Rational FrameRate() const { return frameRate; }

    void Interrupt();

private:
    // A frame handed over by the PipeWire thread.
    struct Slot {
        AVFrame* frame = nullptr;
        long long time = 0;
        bool afterLoss = false;
    };
    // Whether pictures are taken as they come or sampled: known from the first one on.
    enum class Mode { Unknown, Queued, Sampled };

    // PipeWire's thread, loop lock held.
    void OnFrame(const AVFrame& frame, long long time) override;
    void OnStateChanged(Linux::PipeWireStream::State state, const std::string& message) override;

    void OpenNode();
    void OpenPortal();
    // With mutex held: the failure once the stream has ended, or nothing.
    std::optional<DeviceError> Ended() const;
    // With mutex held.
    void Push(const AVFrame& frame, long long time);
    void ClearRing();
    Result ReadQueued(std::unique_lock<std::mutex>& lock, AVFrame* frame, Piece& piece,
                      std::chrono::steady_clock::time_point deadline);
    Result ReadSampled(std::unique_lock<std::mutex>& lock, AVFrame* frame, Piece& piece,
                       std::chrono::steady_clock::time_point deadline);

    const std::string id;
    const std::string address;
    const bool portal;
    const Linux::PipeWireMedia media;
    const Core::Rational requestedRate;

    // Reader's thread.
    Core::Rational frameRate{0};
    std::optional<PictureGrid> sampling;  // the grid of a sampled source, from its first picture
    long long slotsMissed = 0;            // sampled slots the reader came too late for

    std::mutex mutex;
    std::condition_variable changed;  // with mutex: a frame came, the stream ended, or Interrupt
    bool interrupted = false;         // guarded by mutex
    Mode mode = Mode::Unknown;        // guarded by mutex
    // Frames not read yet, oldest first: a ring of fixed size, so that none is allocated per
    // frame. guarded by mutex, as are the fields below.
    std::vector<Slot> ring;
    size_t ringStart = 0;
    size_t ringFill = 0;
    long long dropped = 0;        // frames the ring had no room for
    bool ended = false;           // the stream ended: no further frames
    Grabix::ICaptureSessionObserver::ErrorType endType{};
    std::string endMessage;
    AVFrame* newest = nullptr;    // a sampled source's newest picture
    long long newestTime = 0;

    std::unique_ptr<Linux::ScreenCastPortal> screenCast;
    // Last: it goes first, and no callback runs once it has gone.
    std::unique_ptr<Linux::PipeWireStream> stream;
};

}  // namespace Quolin::Backend
