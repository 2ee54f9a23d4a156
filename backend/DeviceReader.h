#pragma once
// DeviceReader: reads one device through libavdevice and libavformat (LibavInput; a PulseAudio
// source through PulseCapture, which keeps to its source; a PipeWire node or the portal's screen
// through PipeWireCapture, which samples a screen cast on the frame grid), converts its pictures where its
// settings ask for another format (PictureConverter), and pushes the frames, stamped on the
// up-time clock (as PictureGrid and SoundCount place them), into a splitter.
//
// The recording keeps the size and pixel format of the first picture (and the settings): a
// device that changes its pictures later (a node that renegotiates, a window resized) has them
// scaled into it, their shape kept, with black borders; each change is logged once, at INFO.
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
// device keeps, and put on the frame grid of its rate (PictureGrid says how; a live picture
// that comes so early that its place on the grid would lie more than 100 ms after it is
// reported as skipped). The first picture, taken by Open, lasts one frame period: where the
// device took none while nobody read it, it moves up to one period before the second. A piece
// of sound with the up-time of its first sample, counted from the samples delivered so that
// sound without a gap has times without one, anchored on the device's time of the first. It is
// anchored afresh where samples went missing: where the device says so (PulseAudio), or where
// the count strays more than 100 ms from the device's times beyond the offset they settled on
// in their first two seconds (a device that lost samples unreported; SoundCount says how).
//
// Threads: Open and Run on one thread at a time (the reader's); RequestStop from any
// thread, also while Open or Run block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "backend/Device.h"
#include "backend/DeviceError.h"
#include "backend/InputPlan.h"
#include "backend/TimeGrid.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/Property.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/IStream.h"

struct AVFrame;

namespace Quolin::Backend {

class LibavInput;
class PictureConverter;
class PipeWireCapture;
class PulseCapture;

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
    void OpenPipeWire();
    // Reads until one frame is in decoded; false when stopped. Throws NothingWithin once
    // deadline has passed.
    bool NextFrame();
    DeviceError NothingWithin() const;
    // picture, or a conversion of it, in the size and pixel format of the recording; logs
    // each change of what the device delivers.
    AVFrame* InRecordedShape(AVFrame* picture);
    void PushVideo(Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter);
    // Pushes picture at slot (a generated one when due, unless it is too late).
    void EmitVideo(AVFrame* picture, const PictureGrid::Slot& slot, Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter);
    void PushAudio(Grabix::IStreamSplitter<Proc::IStreamAudio>& splitter);
    // The up-time at which the decoded frame was captured, from the device's own stamp.
    long long CaptureTime() const;
    // Sleeps until the up-time reaches upTime; false when stopped meanwhile.
    bool WaitUntil(long long upTime);
    DeviceError Failure(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& what, int code) const;

    const boost::intrusive_ptr<Device> device;
    const Core::Property settings;
    InputPlan plan;

    // Set and reset on the reader's thread under stopMutex, so that RequestStop reaches them.
    std::unique_ptr<LibavInput> libav;
    std::unique_ptr<PulseCapture> pulse;
    std::unique_ptr<PipeWireCapture> pipewire;
    AVFrame* decoded = nullptr;
    bool firstFrameWaiting = false;  // decoded holds the frame Open decoded, not pushed yet
    // A live device's first picture, held until the second says where on the grid it goes.
    AVFrame* firstPicture = nullptr;
    // The size and pixel format of pictures.
    struct Shape {
        int width = 0;
        int height = 0;
        int pixelFormat = -1;
        bool operator==(const Shape& other) const
        {
            return width == other.width && height == other.height && pixelFormat == other.pixelFormat;
        }
        bool operator!=(const Shape& other) const { return !(*this == other); }
    };
    Shape recorded;   // the recording's, fixed by the first picture and the settings
    Shape delivered;  // the device's latest pictures'
    // Made when the device's pictures first differ from the recording's.
    std::unique_ptr<PictureConverter> converter;
    int stampNumerator = 1;  // the time base of the decoded frames' stamps
    int stampDenominator = 1000000;
    bool soundLost = false;  // the device lost samples before the decoded frame
    bool pictureLate = false;  // the decoded picture's slot had passed when it was read: skip it

    boost::intrusive_ptr<Proc::IFormatCodecAudio> audioFormat;
    boost::intrusive_ptr<Proc::IFormatCodecVideo> videoFormat;
    Core::Rational frameRate{0};

    // The time line of what is pushed (reader's thread only): of pictures once the frame rate is
    // known, of sound.
    std::optional<PictureGrid> pictures;
    SoundCount sound;
    long long framesSkipped = 0;
    int decodingErrors = 0;  // not yet reported to the splitter

    // When the frame being waited for is overdue: the first one's, while Open waits for it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

}  // namespace Quolin::Backend
