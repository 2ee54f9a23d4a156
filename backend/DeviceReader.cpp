/*
 * Reads one capture device and hands its pictures or sound, numbered and timed, to a stream
 * splitter. Open chooses a libav, PulseAudio or PipeWire input, waits for a first frame and fixes
 * the recorded format from it; Run, which needs a successful Open, pushes that frame and then
 * reads on until a stop. NextFrame fills the shared frame decoded, and PushVideo or PushAudio
 * gives it a time before it goes out. RequestStop may come from another thread: stopMutex guards
 * the input pointers and the stop flag, so a blocked read or wait can be ended.
 */
#include "backend/DeviceReader.h"

#include <chrono>
#include <cstdlib>

#include <glog/logging.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include "backend/LibavInput.h"
#include "backend/PictureConverter.h"
#include "backend/PipeWireCapture.h"
#include "backend/PulseCapture.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/FramePayload.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;

namespace {

// A device time this far from both clocks is on neither: the up-time at reading is taken.
constexpr long long DEVICE_CLOCK_TOLERANCE = 10000000;
// A sound server answers a local client within milliseconds.
constexpr std::chrono::seconds PULSE_CONNECT_TIMEOUT(5);
// How long a device that opened may take to deliver its first frame (a sound server's null
// sink needs up to two seconds).
constexpr std::chrono::seconds FIRST_FRAME_TIMEOUT(5);

}  // namespace

DeviceReader::DeviceReader(boost::intrusive_ptr<Device> deviceIn, const Core::Property& settings)
    : device(std::move(deviceIn)), settings(settings)
{
}

DeviceReader::~DeviceReader()
{
    Close();
}

// Returns the reader to its unopened state; Open calls it first, so a reader can be opened again.
// The stop flag is left as it is: a stop requested earlier still holds for the next Open.
void DeviceReader::Close()
{
    audioFormat.reset();
    videoFormat.reset();
    pictures.reset();
    sound = SoundCount();
    framesSkipped = 0;
    converter.reset();
    recorded = Shape();
    delivered = Shape();
    std::unique_ptr<LibavInput> closing;
    std::unique_ptr<PipeWireCapture> closingPipeWire;
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        pulse.reset();
        // Only the pointers are moved under the lock; the two inputs are destroyed after it, so
        // RequestStop is not held up by their closing and finds null instead of a dying object.
        closing = std::move(libav);
        closingPipeWire = std::move(pipewire);
    }
    closingPipeWire.reset();
    soundLost = false;
    pictureLate = false;
    firstFrameWaiting = false;
    av_frame_free(&firstPicture);
    av_frame_free(&decoded);
    closing.reset();
}

// Builds the error for the caller to throw. Once a stop is requested, the given type gives way to
// ERROR_UNKNOWN, so a read broken off by the stop is not reported as a device failure. A negative
// code is an FFmpeg error whose text is appended; 0 adds nothing.
DeviceError DeviceReader::Failure(ErrorType type, const std::string& what, int code) const
{
    std::string message = device->GetId() + ": " + what;
    if (code < 0) message += ": " + Proc::FFmpegErrorText(code);
    return DeviceError(StopRequested() ? ErrorType::ERROR_UNKNOWN : type, message);
}

void DeviceReader::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        // Set under the mutex although it is atomic: otherwise WaitUntil could test the flag, miss
        // the notification before it falls asleep, and sleep on to its deadline. The lock also
        // keeps Close from destroying an input while it is being interrupted.
        stopRequested.store(true, std::memory_order_release);
        if (pulse) pulse->Interrupt();
        if (pipewire) pipewire->Interrupt();
        if (libav) libav->Wake();
    }
    stopSignal.notify_all();
}

// Sleeps until the up-time clock reaches upTime, in microseconds; true when it did, false when a
// stop came first. A time already past returns at once, still false if a stop is pending.
bool DeviceReader::WaitUntil(long long upTime)
{
    // The up-time is turned into a steady_clock deadline through the time left: with upTime
    // 5,000,000 and the clock at 4,960,000, the deadline is 40 ms from now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(upTime - Core::GetUpTime());
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopSignal.wait_until(lock, deadline, [this] { return StopRequested(); });
}

void DeviceReader::OpenLibav()
{
    // Opened without the lock, as a device may take long. Until libav is set below, RequestStop
    // has no object to wake, so the input is given the stop flag itself.
    auto opened = std::make_unique<LibavInput>(plan, device->GetId(), IsVideo(), stopRequested);
    decoded = av_frame_alloc();
    if (!decoded) throw std::bad_alloc();
    stampNumerator = opened->StampNumerator();
    stampDenominator = opened->StampDenominator();
    if (IsVideo()) frameRate = opened->FrameRate();
    std::lock_guard<std::mutex> lock(stopMutex);
    libav = std::move(opened);
}

void DeviceReader::OpenPulse()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        // The check and the creation share one lock: a stop either came before and is seen here,
        // or comes after and finds pulse to interrupt. Without this a stop in between would be
        // lost.
        if (StopRequested()) throw Failure(ErrorType::ERROR_UNKNOWN, "stopped while opening", 0);
        pulse = std::make_unique<PulseCapture>(device->GetId(), plan.url);
    }
    // Called with the lock released, so that RequestStop can take it and interrupt the connecting.
    pulse->Open(std::chrono::steady_clock::now() + PULSE_CONNECT_TIMEOUT);
    decoded = av_frame_alloc();
    if (!decoded) throw std::bad_alloc();
    // Its frames are stamped on the up-time clock, in microseconds.
    stampNumerator = 1;
    stampDenominator = 1000000;
}

// Creates the object under the lock and opens it outside, for the same reasons as OpenPulse.
void DeviceReader::OpenPipeWire()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (StopRequested()) throw Failure(ErrorType::ERROR_UNKNOWN, "stopped while opening", 0);
        pipewire = std::make_unique<PipeWireCapture>(*device, plan.frameRate);
    }
    pipewire->Open();
    decoded = av_frame_alloc();
    if (!decoded) throw std::bad_alloc();
    // Its frames are stamped on the up-time clock, in microseconds.
    stampNumerator = 1;
    stampDenominator = 1000000;
}

// Throws DeviceError when the device fails, stays silent or is stopped. Nothing is undone on a
// throw: what was opened stays until the next Close, which the destructor also calls.
void DeviceReader::Open()
{
    Close();
    decodingErrors = 0;
    plan = InputPlan::For(*device, settings);
    if (plan.viaLibpulse) {
        OpenPulse();
    } else if (plan.viaPipeWire) {
        OpenPipeWire();
    } else {
        OpenLibav();
    }
    // Devices say what they deliver only by delivering it (a camera's MJPEG pictures decode
    // to a format seen first in the first picture). One that opens and then delivers
    // nothing fails, rather than keep its session starting for ever.
    deadline = std::chrono::steady_clock::now() + FIRST_FRAME_TIMEOUT;
    // The frame stays in decoded; Run pushes it before reading another, so the one used to learn
    // the format is not lost.
    const bool first = NextFrame();
    // From here on reads wait without limit: a device may fall silent for long once it has
    // delivered.
    deadline = std::chrono::steady_clock::time_point::max();
    if (!first) throw Failure(ErrorType::ERROR_UNKNOWN, "stopped while opening", 0);
    // OpenPipeWire sets no rate; it is asked for here, after the first frame has arrived.
    if (pipewire && IsVideo()) frameRate = pipewire->FrameRate();
    if (IsVideo()) {
        firstPicture = av_frame_alloc();
        if (!firstPicture) throw std::bad_alloc();
        // delivered is the shape as it comes, recorded the shape that goes out. If the plan asks
        // for another pixel format the two differ from the start, and each picture is converted; a
        // negative target keeps the device's own format.
        delivered = Shape{decoded->width, decoded->height, decoded->format};
        recorded = delivered;
        if (plan.targetPixelFormat >= 0) recorded.pixelFormat = plan.targetPixelFormat;
        const AVPixelFormat pixelFormat = static_cast<AVPixelFormat>(recorded.pixelFormat);
        // Must come before the picture grid and the format are made, since both take the rate; a
        // device that gives none counts as 30 fps.
        if (frameRate <= 0) frameRate = Core::Rational(30);
        pictures.emplace(frameRate);
        videoFormat = Proc::IFormatCodecVideo::Create(Proc::FromAVPixelFormat(pixelFormat),
                                                      Proc::FrameInfo{recorded.width, recorded.height}, frameRate);
        VLOG(30) << device->GetId() << ": " << decoded->width << "x" << decoded->height << " "
                 << av_get_pix_fmt_name(pixelFormat) << " at " << frameRate << " fps";
    } else {
        // The cast of the sample format is right only while Proc::SampleFmt numbers its formats as
        // AVSampleFormat does.
        audioFormat = Proc::IFormatCodecAudio::Create(Proc::SampleInfo{
            decoded->sample_rate, decoded->ch_layout.nb_channels, static_cast<Proc::SampleFmt>(decoded->format)});
        VLOG(30) << device->GetId() << ": " << decoded->sample_rate << " Hz, " << decoded->ch_layout.nb_channels
                 << " channels, " << av_get_sample_fmt_name(static_cast<AVSampleFormat>(decoded->format));
    }
    firstFrameWaiting = true;
}

// Its text quotes the first-frame limit, the finite deadline that Open sets.
DeviceError DeviceReader::NothingWithin() const
{
    return Failure(ErrorType::ERROR_DEVICE_FAILED,
                   std::string(IsVideo() ? "delivered no picture" : "delivered no sound") + " within " +
                       std::to_string(FIRST_FRAME_TIMEOUT.count()) + " s",
                   0);
}

// Fills decoded with the next frame and returns true, or returns false when a stop ended the read.
// Throws when the deadline passes.
bool DeviceReader::NextFrame()
{
    if (pulse) {
        PulseCapture::Piece piece;
        switch (pulse->Read(decoded, piece, deadline)) {
        case PulseCapture::Result::Frame:
            break;
        case PulseCapture::Result::TimedOut:
            throw NothingWithin();
        case PulseCapture::Result::Interrupted:
            return false;
        }
        // Both stamps are overwritten, because CaptureTime prefers best_effort_timestamp and falls
        // back to pts.
        decoded->pts = piece.captured;
        decoded->best_effort_timestamp = piece.captured;
        // A loss is remembered until PushAudio has used it, so it survives from the read in Open
        // to the first push in Run.
        soundLost = soundLost || piece.afterLoss;
        return true;
    }
    if (pipewire) {
        PipeWireCapture::Piece piece;
        switch (pipewire->Read(decoded, piece, deadline)) {
        case PipeWireCapture::Result::Frame:
            break;
        case PipeWireCapture::Result::TimedOut:
            throw NothingWithin();
        case PipeWireCapture::Result::Interrupted:
            return false;
        }
        decoded->pts = piece.taken;
        decoded->best_effort_timestamp = piece.taken;
        soundLost = soundLost || piece.afterLoss;
        // Unlike soundLost this is not accumulated: lateness belongs to this one picture.
        pictureLate = piece.late;
        return true;
    }
    const LibavInput::Result result = libav->Read(decoded, deadline);
    // Collected before the result is looked at, so errors are counted even when the read ends
    // without a frame. Run reports them ahead of the next frame.
    decodingErrors += libav->TakeDecodingErrors();
    switch (result) {
    case LibavInput::Result::Frame:
        return true;
    case LibavInput::Result::TimedOut:
        throw NothingWithin();
    case LibavInput::Result::Stopped:
        break;
    }
    return false;
}

// Runs on the calling thread until NextFrame returns false; errors thrown by a read pass through
// to the caller. With a null splitter for the device's kind, frames are still read but dropped.
void DeviceReader::Run(Grabix::IStreamSplitter<Proc::IStreamAudio>* audio,
                       Grabix::IStreamSplitter<Proc::IStreamVideo>* video)
{
    // The frame Open decoded is the first one pushed.
    bool decodedByOpen = firstFrameWaiting;
    firstFrameWaiting = false;
    // The test order matters: while Open's frame is waiting, NextFrame is not called and cannot
    // overwrite it.
    while (decodedByOpen || NextFrame()) {
        decodedByOpen = false;
        if (IsVideo() && video) {
            for (; decodingErrors > 0; --decodingErrors) video->ReportDecodingError();
            PushVideo(*video);
        } else if (!IsVideo() && audio) {
            for (; decodingErrors > 0; --decodingErrors) audio->ReportDecodingError();
            PushAudio(*audio);
        }
        // Drops the data but keeps the AVFrame itself for the next read; whoever needs the picture
        // longer must hold a reference of its own.
        av_frame_unref(decoded);
    }
    // buf[0] is set only while firstPicture holds a reference, that is, while a first live picture
    // still waits for its slot.
    if (video && firstPicture && firstPicture->buf[0]) {
        // No second picture came: the first goes out as it was taken.
        if (const auto slot = pictures->ReleaseHeld()) EmitVideo(firstPicture, *slot, *video);
        av_frame_unref(firstPicture);
    }
    if (framesSkipped > 0) {
        // The count grows only in EmitVideo's paced branch, so pictures exists here; surplus live
        // pictures are not in it.
        LOG(INFO) << device->GetId() << ": " << framesSkipped << " of " << pictures->Count()
                  << " pictures skipped: generated too late";
    }
}

// Gives the frame's capture time on the up-time clock, in microseconds, whichever clock the device
// stamps on. A frame without a stamp gets the present up-time.
long long DeviceReader::CaptureTime() const
{
    int64_t stamp = decoded->best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE) stamp = decoded->pts;
    const long long upTime = Core::GetUpTime();
    if (stamp == AV_NOPTS_VALUE) return upTime;
    const long long micros = av_rescale_q(stamp, AVRational{stampNumerator, stampDenominator}, AVRational{1, 1000000});
    // Devices stamp on the monotonic clock (cameras, mostly) or on the wall clock (screen
    // grabbing, sound servers, which also take their latency off); the nearer one is it.
    if (std::llabs(micros - upTime) < DEVICE_CLOCK_TOLERANCE) return micros;
    const long long wallTime = av_gettime();
    // Keeps the frame's age and moves it to the up-time clock: a stamp 40,000 behind the wall
    // clock, with upTime at 50,000,000, gives 49,960,000.
    if (std::llabs(micros - wallTime) < DEVICE_CLOCK_TOLERANCE) return micros - wallTime + upTime;
    return upTime;
}

// Returns picture itself when it already has the recorded shape, else the converter's picture. A
// change is logged once: if a 1280x720 recording starts getting 640x480, the first such picture
// logs and the following ones are only converted.
AVFrame* DeviceReader::InRecordedShape(AVFrame* picture)
{
    const Shape shape{picture->width, picture->height, picture->format};
    if (shape != delivered) {
        delivered = shape;
        const auto name = [](int format) {
            const char* known = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
            return known ? known : "an unknown format";
        };
        if (shape == recorded) {
            LOG(INFO) << device->GetId() << ": pictures now " << shape.width << "x" << shape.height << " "
                      << name(shape.pixelFormat) << " again, as recorded";
        } else {
            LOG(INFO) << device->GetId() << ": pictures now " << shape.width << "x" << shape.height << " "
                      << name(shape.pixelFormat) << "; scaled into the recording's " << recorded.width << "x"
                      << recorded.height << " " << name(recorded.pixelFormat) << ", shape kept, with borders";
        }
    }
    if (shape == recorded) return picture;
    if (!converter) {
        converter = std::make_unique<PictureConverter>(recorded.width, recorded.height,
                                                       static_cast<AVPixelFormat>(recorded.pixelFormat));
    }
    return converter->Convert(picture);
}

// Finds the picture's slot: generated pictures take the next one and wait for it, live ones are
// placed by their capture time.
void DeviceReader::PushVideo(Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter)
{
    AVFrame* picture = InRecordedShape(decoded);
    if (plan.paced) {
        if (!pictures->Started()) pictures->Start(Core::GetUpTime());
        PictureGrid::Slot slot = pictures->NextGenerated();
        // A generator that fell behind (the process was stopped, the machine busy) would make
        // each picture it owes only to have it skipped, and come back to the clock no faster
        // than it makes them: as a camera does, it skips what it owes at once, and this picture
        // goes out in the first slot that is not late.
        while (PictureGrid::TooLate(slot, Core::GetUpTime())) {
            EmitVideo(picture, slot, splitter);
            slot = pictures->NextGenerated();
        }
        EmitVideo(picture, slot, splitter);
        return;
    }
    const PictureGrid::Placement placement = pictures->PlaceLive(CaptureTime());
    if (placement.action == PictureGrid::Action::Hold) {
        // Run unreferences decoded after this call, so the held picture needs its own reference.
        // av_frame_ref wants an empty target, which is why firstPicture is unreferenced whenever
        // the held picture has gone out.
        if (av_frame_ref(firstPicture, picture) < 0) throw std::bad_alloc();
        return;
    }
    if (placement.held) {
        // The held picture goes out before the present one, so the splitter gets them in the order
        // taken.
        EmitVideo(firstPicture, *placement.held, splitter);
        av_frame_unref(firstPicture);
    }
    // A surplus or late picture still reaches the splitter with its slot's time, but as a skipped
    // frame.
    if (placement.action == PictureGrid::Action::Skip || pictureLate) {
        boost::intrusive_ptr<Proc::DataVideoFF> surplus = Proc::DataVideoFF::Wrap(picture);
        surplus->SetTime(placement.slot.time);
        surplus->SetDuration(placement.slot.duration);
        splitter.SkipFrame(surplus);
        return;
    }
    EmitVideo(picture, placement.slot, splitter);
}

// Sends one picture in its slot. Live pictures go out at once; paced ones are skipped if too late,
// else held back until the slot's time.
void DeviceReader::EmitVideo(AVFrame* picture, const PictureGrid::Slot& slot,
                             Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter)
{
    // A picture with a frame number is one the device delivered; pictures made up further
    // down the line (fillers) have none.
    picture->pts = slot.number;
    boost::intrusive_ptr<Proc::DataVideoFF> frame = Proc::DataVideoFF::Wrap(picture);
    frame->SetTime(slot.time);
    frame->SetDuration(slot.duration);
    if (plan.paced) {
        if (PictureGrid::TooLate(slot, Core::GetUpTime())) {
            ++framesSkipped;
            splitter.SkipFrame(frame);
            return;
        }
        if (!WaitUntil(slot.time)) {
            // Stopped before it was due: it never went out.
            pictures->Withdraw();
            return;
        }
    }
    splitter.PushFrame(frame);
}

void DeviceReader::PushAudio(Grabix::IStreamSplitter<Proc::IStreamAudio>& splitter)
{
    decoded->pts = sound.Counted();
    SoundCount::Time time;
    if (plan.paced) {
        if (!sound.Started()) sound.Start(Core::GetUpTime());
        time = sound.NextGenerated(decoded->sample_rate, decoded->nb_samples);
    } else {
        const SoundCount::Placed placed =
            sound.PlaceLive(CaptureTime(), soundLost, decoded->sample_rate, decoded->nb_samples);
        // Cleared once used, so one loss affects the placing of one piece only.
        soundLost = false;
        if (placed.anchor == SoundCount::Anchor::Lost) VLOG(10) << device->GetId() << ": sound lost; restamped";
        time = placed.time;
    }
    boost::intrusive_ptr<Proc::DataAudioFF> frame = Proc::DataAudioFF::Wrap(decoded);
    frame->SetTime(time.time);
    frame->SetDuration(time.duration);
    // Sound is due when its last sample would have been heard, not at its start: 1024 samples at
    // 48,000 Hz last about 21,333 microseconds, so the piece goes out that long after its time. A
    // stop during the wait drops it.
    if (plan.paced && !WaitUntil(time.time + time.duration)) return;
    splitter.PushFrame(frame);
}

}  // namespace Quolin::Backend
