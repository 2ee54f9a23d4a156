#pragma once
// DeviceReader: reads one device through libavdevice and libavformat, decodes what it
// delivers, and pushes the frames, stamped on the up-time clock, into a splitter.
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
// as skipped); a piece of sound with the up-time of its first sample, counted from the
// samples delivered so that the stamps do not jitter, and anchored on the device's time of
// the first; when the count strays more than 100 ms from the device's times (a device that
// lost samples) it is anchored afresh.
//
// Threads: Open and Run on one thread at a time (the reader's); RequestStop from any
// thread, also while Open or Run block.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"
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

// A device that cannot be opened or read, with the error a session reports for it.
class DeviceError : public std::runtime_error {
public:
    DeviceError(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& message)
        : std::runtime_error(message), type(type)
    {
    }
    const Grabix::ICaptureSessionObserver::ErrorType type;
};

// How a device is opened, worked out from the device and its settings.
struct InputPlan {
    std::string formatName;  // libavdevice's input format: "lavfi", "video4linux2", ...
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    bool paced = false;           // generated: push at real-time pace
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

    // Opens the device and decodes its first frame, which tells the format (the frame is
    // not pushed). Throws DeviceError, also for settings the device cannot take; after
    // RequestStop it may throw one of kind ERROR_UNKNOWN, which is no failure of the device.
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
    class Converter;

    // Reads packets and decodes until one frame is in decoded; false when stopped.
    bool NextFrame();
    void PushVideo(Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter);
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
    std::unique_ptr<Converter> converter;

    boost::intrusive_ptr<Proc::IFormatCodecAudio> audioFormat;
    boost::intrusive_ptr<Proc::IFormatCodecVideo> videoFormat;
    Core::Rational frameRate{0};

    // The time line of what is pushed (reader's thread only).
    long long origin = 0;      // up-time of the first frame Run pushes; 0 before
    long long frameIndex = 0;  // pictures, or samples for audio, since origin
    long long framesSkipped = 0;
    int decodingErrors = 0;  // not yet reported to the splitter

    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

}  // namespace Quolin::Backend
