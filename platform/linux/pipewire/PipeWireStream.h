#pragma once
// PipeWireStream: captures one PipeWire node, video or audio, as FFmpeg frames.
//
// A back end's device reader makes one per recording of a node: a camera or screen cast
// (Video/Source), a microphone (Audio/Source), or what a sink plays (its monitor). The node is
// named by its object.serial or node.name on the default daemon, or by its id on a remote that
// the desktop portal handed over (ScreenCastPortal::OpenPipeWireRemote).
//
//   class Reader : public PipeWireStream::Observer { ... };
//   Reader reader;
//   PipeWireStream stream(PipeWireMedia::Video, PipeWireTarget::Name("testcam"), &reader);
//   ...                                             // frames reach reader.OnFrame
//   stream.Stop();                                  // no call to reader after this
//
// FORMATS
// Video: BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR, RGB, BGR, I420, NV12, YUY2, UYVY, GRAY8,
// in any size and rate the node offers, in shared-memory buffers (MemFd, mapped; MemPtr). A
// chunk stride of 0 means rows padded to 4 bytes, planes one after the other, as GStreamer and
// PipeWire's own producers lay them out. DMA-BUF is not negotiated: there is no render node
// here to import it with. A GPU desktop would offer it (with modifiers) and save the copy out of
// shared memory; adding it means announcing DmaBuf in the buffer types with the modifiers an
// EGL or VA-API importer supports, and mapping or importing the planes in the frame path.
// Audio: interleaved F32 or S16 with the node's channels, at the rate the graph runs the node at
// (the node's own where the daemon's allowed rates let the graph switch to it, else converted).
//
// FRAMES
// Each frame is copied out of PipeWire's buffer into a reference-counted FFmpeg buffer from a
// pool, so the receiver may keep it (av_frame_ref, or DataVideoFF::Wrap / DataAudioFF::Wrap).
// Its time is the CLOCK_MONOTONIC microsecond clock of Core::GetUpTime: when the picture
// arrived, or when the first sample of an audio frame was captured (arrival minus its duration).
// A buffer that cannot be read (empty, corrupted, shorter than its format needs) is skipped; the
// count is logged once when the stream stops. Of video buffers that queued up meanwhile only the
// newest is delivered, and the older ones count as skipped.
//
// A node may renegotiate its format at any time (a window resized, a camera switched to another
// mode): the frames that follow have the new one, as Format() does. A producer that changes its
// pictures without renegotiating (GStreamer's pipewiresink 0.3 on a caps change) fills its
// buffers with less than the format needs: those are skipped, never read as pictures of the old
// size, and said once at WARNING.
//
// THREADS
// Construct, Stop and destroy from any thread but the PipeWire thread (so not from the
// observer). The observer is called on the PipeWire thread with the loop locked: one call at a
// time; it must not wait for a thread that calls into PipeWire or that is stopping this stream.
// When Stop (or the destructor) returns, the observer is not called again and no call to it is
// under way.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

#include "platform/linux/pipewire/PipeWireRegistry.h"

namespace Quolin::Linux {

enum class PipeWireMedia { Video, Audio };

// Which node to capture.
struct PipeWireTarget {
    enum class Kind { Serial, Name, Remote };

    static PipeWireTarget Serial(uint64_t serial);
    static PipeWireTarget Name(std::string name);
    // The node nodeId on the remote fd (a connected PipeWire socket). The stream takes ownership
    // of fd; it is closed with the stream, and also when the constructor throws.
    static PipeWireTarget Remote(int fd, uint32_t nodeId);

    Kind kind = Kind::Name;
    uint64_t serial = 0;
    std::string name;
    int fd = -1;
    uint32_t nodeId = 0;
};

struct PipeWireStreamOptions {
    // For an Audio/Sink: capture what it plays (its monitor) rather than refuse it.
    bool captureSinkMonitor = false;
};

// What was negotiated; the fields of the other medium stay at their defaults.
struct PipeWireFormat {
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    AVRational framerate{0, 1};     // 0/1: frames come when the picture changes (a screen cast)
    AVRational maxFramerate{0, 1};  // the most frames a second then
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    int sampleRate = 0;
    int channels = 0;
};

class PipeWireStream {
public:
    enum class State {
        Connecting,  // linking to the node, negotiating the format
        Paused,      // linked, format known, no data flowing
        Streaming,
        Error,       // the stream failed: no further frames
        NodeGone,    // the node was removed (its producer stopped, or the daemon went away): no further frames
    };

    class Observer {
    public:
        // frame is valid during the call only (reference it to keep it); time in microseconds
        // on CLOCK_MONOTONIC, also in frame.pts with time_base 1/1000000.
        virtual void OnFrame(const AVFrame& frame, long long time) = 0;
        // message says why for Error and NodeGone, and is "" otherwise.
        virtual void OnStateChanged(State state, const std::string& message) = 0;

    protected:
        ~Observer() = default;
    };

    // Finds the node and starts linking to it; observer must outlive the stream's delivery (until
    // Stop returns). Throws PipeWireError when no daemon answers, the node does not exist, or it
    // is not a source of the medium ("Video/Source"; "Audio/Source", or "Audio/Sink" with
    // captureSinkMonitor).
    PipeWireStream(PipeWireMedia media, PipeWireTarget target, Observer* observer, PipeWireStreamOptions options = {});
    // Stops the stream.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Disconnects from the node. Idempotent.
    void Stop();

    // The node captured, as it was when the stream was made. Any thread.
    const PipeWireNode& Node() const noexcept { return node; }
    // Any thread.
    State GetState() const;
    PipeWireFormat Format() const;

private:
    class Impl;
    PipeWireNode node;
    std::unique_ptr<Impl> impl;
};

const char* ToString(PipeWireStream::State state) noexcept;

}  // namespace Quolin::Linux
