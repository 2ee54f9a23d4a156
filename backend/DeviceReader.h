#pragma once
// DeviceReader: reads one device through libavdevice and libavformat (a PulseAudio source
// through PulseCapture, which keeps to its source), decodes what it delivers, and pushes the
// frames, stamped on the up-time clock, into a splitter.
//
//   DeviceReader reader(device, settings);
//   reader.Open();                        // the device opens and delivers a first frame
//   splitter->SetFormatCodec(reader.VideoFormat());
//   reader.Run(nullptr, splitter.get());  // until RequestStop, or a DeviceError
//
// Generated devices (test:pattern, test:tone) are paced to real time: a picture is pushed
// when its time comes, a piece of sound when it has been "heard". A picture that is ready
// more than four frame times after its time is reported as skipped instead of pushed, as a
// camera whose few driver buffers have filled drops frames. Live devices pace themselves.
//
// Times: a picture is stamped with the up-time at which it was taken (for a generated one,
// the moment it is due), taken from the device's own time stamp, on whichever clock the
// device keeps, and put on the frame grid of its rate (see PushVideo; a live picture that
// comes so early that its place on the grid would lie more than 100 ms after it is reported
// as skipped). The first picture, taken by Open, lasts one frame period: where the device
// took none while nobody read it, it moves up to one period before the second. A piece of
// sound with the up-time of its first sample, counted from the
// samples delivered so that sound without a gap has times without one, anchored on the
// device's time of the first. It is anchored afresh where samples went missing: where the
// device says so (PulseAudio), or where the count strays more than 100 ms from the device's
// times beyond the offset they settled on in their first two seconds (a device that lost
// samples unreported).
//
// Threads: Open and Run on one thread at a time (the reader's); RequestStop from any
// thread, also while Open or Run block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"
#include "backend/DeviceError.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/Property.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/IStream.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace Quolin::Backend {

class PictureConverter;
class PulseCapture;

// How a device is opened, worked out from the device and its settings.
struct InputPlan {
    std::string formatName;  // libavdevice's input format: "lavfi", "video4linux2", ...
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    bool paced = false;           // generated: push at real-time pace
    bool viaLibpulse = false;     // a PulseAudio source, read with PulseCapture rather than libavdevice
    bool nonBlocking = false;     // reads return at once when no frame is ready
    int targetPixelFormat = -1;   // AVPixelFormat to convert pictures to; -1: as delivered
    Core::Rational frameRate{0};  // pictures per second; 0: as the device says

    // Throws DeviceError (ERROR_DEVICE_FAILED) for settings the device cannot take.
    static InputPlan For(const Device& device, const Core::Property& settings);
};

class DeviceReader {
public:
    DeviceReader(boost::intrusive_ptr<Device> device, const Core::Property& settings);

    ~DeviceReader();
    DeviceReader(const DeviceReader&) = delete;
    DeviceReader& operator=(const DeviceReader&) = delete;

    const boost::intrusive_ptr<Device>& GetDevice() const { return device; }
    bool IsVideo() const { return device->GetKind() == Grabix::DeviceKind::Video; }

    // Opens the device and decodes its first frame, which tells the format; Run pushes it
    // first. Throws DeviceError, also for settings the device cannot take, and for a device
    // that gives no frame within 5 s (ERROR_DEVICE_FAILED, "...: delivered no sound within
    // 5 s"); after RequestStop it may throw one of kind ERROR_UNKNOWN, which is no failure
    // of the device.
    void Open();
    // Lets the device go; Open may be called again.
    void Close();
    // The format of the frames Run pushes: that of the reader's kind, once Open succeeded.
    boost::intrusive_ptr<Proc::IFormatCodecAudio> AudioFormat() const { return audioFormat; }
    boost::intrusive_ptr<Proc::IFormatCodecVideo> VideoFormat() const { return videoFormat; }

    // Reads, decodes and pushes into the splitter of the reader's kind (the other may be
    // null) until RequestStop; returns then. Throws DeviceError when the device fails or
    // goes away (ERROR_DEVICE_LOST).
    void Run(Grabix::IStreamSplitter<Proc::IStreamAudio>* audio, Grabix::IStreamSplitter<Proc::IStreamVideo>* video);

    void RequestStop();
    bool StopRequested() const { return stopRequested.load(std::memory_order_acquire); }

private:
    void OpenLibav();
    void OpenPulse();
    // Reads packets and decodes until one frame is in decoded; false when stopped. Throws
    // NothingWithin once deadline has passed.
    bool NextFrame();
    DeviceError NothingWithin() const;
    void PushVideo(Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter);
    // Pushes picture at frameIndex on the time line from origin (a generated one when due).
    void EmitVideo(AVFrame* picture, Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter);
    void PushAudio(Grabix::IStreamSplitter<Proc::IStreamAudio>& splitter);
    // The up-time at which the decoded frame was captured, from the device's own stamp.
    long long CaptureTime() const;
    // Sleeps until the up-time reaches upTime; false when stopped meanwhile.
    bool WaitUntil(long long upTime);
    DeviceError Failure(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& what, int code) const;

    const boost::intrusive_ptr<Device> device;
    const Core::Property settings;
    InputPlan plan;

    AVFormatContext* input = nullptr;
    int streamIndex = -1;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    bool firstFrameWaiting = false;  // decoded holds the frame Open decoded, not pushed yet
    // A live device's first picture, held until the second says where on the grid it goes.
    AVFrame* firstPicture = nullptr;
    long long firstCaptured = 0;
    std::unique_ptr<PictureConverter> converter;
    // Set and reset on the reader's thread under stopMutex, so that RequestStop reaches it.
    std::unique_ptr<PulseCapture> pulse;
    int stampNumerator = 1;  // the time base of the decoded frames' stamps
    int stampDenominator = 1000000;
    bool soundLost = false;  // the device lost samples before the decoded frame

    boost::intrusive_ptr<Proc::IFormatCodecAudio> audioFormat;
    boost::intrusive_ptr<Proc::IFormatCodecVideo> videoFormat;
    Core::Rational frameRate{0};

    // The time line of what is pushed (reader's thread only).
    long long origin = 0;      // up-time of the first frame Run pushes; 0 before
    long long frameIndex = 0;  // pictures, or samples for audio, since origin
    long long framesSkipped = 0;
    long long strayOffset = 0;  // live sound: how far the device's times lay off the count once settled
    int decodingErrors = 0;     // not yet reported to the splitter

    // When the frame being waited for is overdue: the first one's, while Open waits for it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

}  // namespace Quolin::Backend
