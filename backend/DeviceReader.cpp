#include "backend/DeviceReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <glog/logging.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "backend/CaptureBackend.h"
#include "backend/PictureConverter.h"
#include "backend/PulseCapture.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/FramePayload.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;

namespace {

constexpr int AUDIO_SAMPLE_RATE = 48000;
constexpr int AUDIO_CHANNELS = 2;
constexpr int TONE_SAMPLES_PER_FRAME = 1024;
// Live sound whose sample count strays this far from the device's times, once they have
// settled, is stamped afresh: samples went missing that nobody reported.
constexpr long long AUDIO_RESYNC_THRESHOLD = 100000;
// How long the device's times are given to settle after each anchoring.
constexpr long long AUDIO_SETTLING_TIME = 2000000;
constexpr std::chrono::milliseconds RETRY_PAUSE(5);
// A generated picture is skipped once it is later than this many frame times, as a camera
// whose driver holds that many pictures for a reader that falls behind.
constexpr long long GENERATOR_BUFFERED_PICTURES = 4;
// Live pictures this far off their frame grid are stamped afresh.
constexpr long long VIDEO_RESYNC_THRESHOLD = 100000;
// A device time this far from both clocks is on neither: the up-time at reading is taken.
constexpr long long DEVICE_CLOCK_TOLERANCE = 10000000;
// A sound server answers a local client within milliseconds.
constexpr std::chrono::seconds PULSE_CONNECT_TIMEOUT(5);
// How long a device that opened may take to deliver its first frame (a sound server's null
// sink needs up to two seconds).
constexpr std::chrono::seconds FIRST_FRAME_TIMEOUT(5);
// A device that gives this many packets without a picture or sound gives none.
constexpr int FIRST_FRAME_PACKET_LIMIT = 500;

void RegisterDevices()
{
    static const bool registered = [] {
        avdevice_register_all();
        return true;
    }();
    (void)registered;
}

std::string RateText(const Core::Rational& rate)
{
    return std::to_string(rate.numerator()) + "/" + std::to_string(rate.denominator());
}

// Microseconds from the start to frame index at rate frames (or samples) per second.
long long TimeOfIndex(long long index, const Core::Rational& rate)
{
    return av_rescale(index, 1000000LL * rate.denominator(), rate.numerator());
}

struct RequestedVideo {
    unsigned width = 0;
    unsigned height = 0;
    Core::Rational frameRate{0};
    std::string pixelFormat;
};

RequestedVideo ReadVideoSettings(const Device& device, const Core::Property& settings)
{
    RequestedVideo requested;
    const DefaultMode& defaults = device.Describe().defaultMode;
    requested.width = defaults.width;
    requested.height = defaults.height;
    requested.frameRate = defaults.frameRate;
    const Core::Property* width = settings.FindChild(SettingKeys::WIDTH);
    const Core::Property* height = settings.FindChild(SettingKeys::HEIGHT);
    if (width && height) {
        if (width->GetInt() <= 0 || height->GetInt() <= 0) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": picture size must be positive");
        }
        requested.width = static_cast<unsigned>(width->GetInt());
        requested.height = static_cast<unsigned>(height->GetInt());
    }
    const Core::Property* numerator = settings.FindChild(SettingKeys::FRAME_RATE_NUM);
    if (numerator) {
        const Core::Property* denominator = settings.FindChild(SettingKeys::FRAME_RATE_DEN);
        const long long den = denominator ? denominator->GetInt64() : 1;
        if (numerator->GetInt64() <= 0 || den <= 0) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": frame rate must be positive");
        }
        requested.frameRate = Core::Rational(numerator->GetInt64(), den);
    }
    if (const Core::Property* format = settings.FindChild(SettingKeys::PIXEL_FORMAT)) {
        requested.pixelFormat = format->GetString();
        if (av_get_pix_fmt(requested.pixelFormat.c_str()) == AV_PIX_FMT_NONE) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED,
                              device.GetId() + ": unknown pixel format " + requested.pixelFormat);
        }
    }
    return requested;
}

void AddVideoOptions(InputPlan& plan, const RequestedVideo& requested)
{
    if (requested.width > 0 && requested.height > 0) {
        plan.options.emplace_back("video_size",
                                  std::to_string(requested.width) + "x" + std::to_string(requested.height));
    }
    if (requested.frameRate > 0) plan.options.emplace_back("framerate", RateText(requested.frameRate));
    if (!requested.pixelFormat.empty()) plan.targetPixelFormat = av_get_pix_fmt(requested.pixelFormat.c_str());
    plan.frameRate = requested.frameRate;
}

void AddAudioOptions(InputPlan& plan)
{
    plan.options.emplace_back("sample_rate", std::to_string(AUDIO_SAMPLE_RATE));
    plan.options.emplace_back("channels", std::to_string(AUDIO_CHANNELS));
}

}  // namespace

InputPlan InputPlan::For(const Device& device, const Core::Property& settings)
{
    InputPlan plan;
    const std::string& impl = device.GetImplName();
    const bool video = device.GetKind() == Grabix::DeviceKind::Video;
    RequestedVideo requested;
    if (video) requested = ReadVideoSettings(device, settings);

    if (impl == ImplName::TEST) {
        plan.formatName = "lavfi";
        plan.paced = true;
        if (video) {
            // testsrc2 moves in every frame (a sweeping gradient, moving shapes, a frame
            // counter), so that encoders have real work; its pictures depend only on the
            // frame number.
            const std::string format = requested.pixelFormat.empty() ? "yuv420p" : requested.pixelFormat;
            plan.url = "testsrc2=size=" + std::to_string(requested.width) + "x" + std::to_string(requested.height) +
                       ":rate=" + RateText(requested.frameRate) + ",format=" + format;
            plan.frameRate = requested.frameRate;
        } else {
            // Two sines a fifth apart, one per channel, so that swapped channels show.
            plan.url = "aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=" +
                       std::to_string(AUDIO_SAMPLE_RATE) + ":nb_samples=" + std::to_string(TONE_SAMPLES_PER_FRAME) +
                       ",aformat=sample_fmts=s16:channel_layouts=stereo";
        }
    } else if (impl == ImplName::V4L2) {
        plan.formatName = "video4linux2";
        plan.url = device.Address();
        plan.nonBlocking = true;
        AddVideoOptions(plan, requested);
    } else if (impl == ImplName::X11) {
        plan.formatName = "x11grab";
        plan.url = device.Address();
        AddVideoOptions(plan, requested);
    } else if (impl == ImplName::ALSA) {
        plan.formatName = "alsa";
        plan.url = device.Address();
        plan.nonBlocking = true;
        AddAudioOptions(plan);
    } else if (impl == ImplName::PULSE) {
        // Read with libpulse: libavdevice's stream would be moved to another source when
        // its own goes away.
        plan.formatName = "pulse";
        plan.url = device.Address();
        plan.viaLibpulse = true;
    } else {
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": no way to capture " + impl + " devices");
    }
    return plan;
}

DeviceReader::DeviceReader(boost::intrusive_ptr<Device> deviceIn, const Core::Property& settings)
    : device(std::move(deviceIn)), settings(settings)
{
}

DeviceReader::~DeviceReader()
{
    Close();
}

void DeviceReader::Close()
{
    audioFormat.reset();
    videoFormat.reset();
    origin = 0;
    frameIndex = 0;
    framesSkipped = 0;
    strayOffset = 0;
    converter.reset();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        pulse.reset();
    }
    soundLost = false;
    firstFrameWaiting = false;
    av_frame_free(&firstPicture);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
}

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
        stopRequested.store(true, std::memory_order_release);
        if (pulse) pulse->Interrupt();
    }
    stopSignal.notify_all();
}

bool DeviceReader::WaitUntil(long long upTime)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(upTime - Core::GetUpTime());
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopSignal.wait_until(lock, deadline, [this] { return StopRequested(); });
}

void DeviceReader::OpenLibav()
{
    RegisterDevices();
    const AVInputFormat* format = av_find_input_format(plan.formatName.c_str());
    if (!format) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "this FFmpeg cannot capture " + plan.formatName, 0);

    input = avformat_alloc_context();
    if (!input) throw std::bad_alloc();
    // Blocking reads end when a stop is asked for, or (those that look) when the first
    // frame is overdue.
    input->interrupt_callback.callback = [](void* self) -> int {
        const auto* reader = static_cast<DeviceReader*>(self);
        return reader->StopRequested() || std::chrono::steady_clock::now() > reader->deadline ? 1 : 0;
    };
    input->interrupt_callback.opaque = this;
    // Cameras and sound cards would block in the kernel until their next frame, which a
    // device that has stopped delivering never gives.
    if (plan.nonBlocking) input->flags |= AVFMT_FLAG_NONBLOCK;
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : plan.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
    int result = avformat_open_input(&input, plan.url.c_str(), format, &options);
    av_dict_free(&options);
    if (result < 0) {
        // avformat_open_input has freed the context.
        throw Failure(result == AVERROR(EBUSY) ? ErrorType::ERROR_DEVICE_BUSY : ErrorType::ERROR_DEVICE_FAILED,
                      "cannot open", result);
    }

    const AVMediaType kind = IsVideo() ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    streamIndex = av_find_best_stream(input, kind, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        throw Failure(ErrorType::ERROR_DEVICE_FAILED, IsVideo() ? "delivers no picture" : "delivers no sound", 0);
    }
    const AVStream* stream = input->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "delivers what this FFmpeg cannot decode", 0);
    decoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    decoded = av_frame_alloc();
    if (!decoder || !packet || !decoded) throw std::bad_alloc();
    result = avcodec_parameters_to_context(decoder, stream->codecpar);
    if (result >= 0) result = avcodec_open2(decoder, codec, nullptr);
    if (result < 0) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "cannot decode", result);
    stampNumerator = stream->time_base.num;
    stampDenominator = stream->time_base.den;
    if (IsVideo()) {
        frameRate = plan.frameRate;
        if (frameRate <= 0 && stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
            frameRate = Core::Rational(stream->avg_frame_rate.num, stream->avg_frame_rate.den);
        }
        if (frameRate <= 0 && stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) {
            frameRate = Core::Rational(stream->r_frame_rate.num, stream->r_frame_rate.den);
        }
    }
}

void DeviceReader::OpenPulse()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (StopRequested()) throw Failure(ErrorType::ERROR_UNKNOWN, "stopped while opening", 0);
        pulse = std::make_unique<PulseCapture>(device->GetId(), plan.url);
    }
    pulse->Open(std::chrono::steady_clock::now() + PULSE_CONNECT_TIMEOUT);
    decoded = av_frame_alloc();
    if (!decoded) throw std::bad_alloc();
    // Its frames are stamped on the up-time clock, in microseconds.
    stampNumerator = 1;
    stampDenominator = 1000000;
}

void DeviceReader::Open()
{
    Close();
    decodingErrors = 0;
    plan = InputPlan::For(*device, settings);
    if (plan.viaLibpulse) {
        OpenPulse();
    } else {
        OpenLibav();
    }
    // Devices say what they deliver only by delivering it (a camera's MJPEG pictures decode
    // to a format seen first in the first picture). One that opens and then delivers
    // nothing fails, rather than keep its session starting for ever.
    deadline = std::chrono::steady_clock::now() + FIRST_FRAME_TIMEOUT;
    const bool delivered = NextFrame();
    deadline = std::chrono::steady_clock::time_point::max();
    if (!delivered) throw Failure(ErrorType::ERROR_UNKNOWN, "stopped while opening", 0);
    if (IsVideo()) {
        firstPicture = av_frame_alloc();
        if (!firstPicture) throw std::bad_alloc();
        AVPixelFormat pixelFormat = static_cast<AVPixelFormat>(decoded->format);
        if (plan.targetPixelFormat >= 0 && plan.targetPixelFormat != pixelFormat) {
            pixelFormat = static_cast<AVPixelFormat>(plan.targetPixelFormat);
            converter = std::make_unique<PictureConverter>(decoded->width, decoded->height, pixelFormat);
        }
        if (frameRate <= 0) frameRate = Core::Rational(30);
        videoFormat = Proc::IFormatCodecVideo::Create(Proc::FromAVPixelFormat(pixelFormat),
                                                      Proc::FrameInfo{decoded->width, decoded->height}, frameRate);
        VLOG(30) << device->GetId() << ": " << decoded->width << "x" << decoded->height << " "
                 << av_get_pix_fmt_name(pixelFormat) << " at " << frameRate << " fps";
    } else {
        audioFormat = Proc::IFormatCodecAudio::Create(Proc::SampleInfo{
            decoded->sample_rate, decoded->ch_layout.nb_channels, static_cast<Proc::SampleFmt>(decoded->format)});
        VLOG(30) << device->GetId() << ": " << decoded->sample_rate << " Hz, " << decoded->ch_layout.nb_channels
                 << " channels, " << av_get_sample_fmt_name(static_cast<AVSampleFormat>(decoded->format));
    }
    firstFrameWaiting = true;
}

DeviceError DeviceReader::NothingWithin() const
{
    return Failure(ErrorType::ERROR_DEVICE_FAILED,
                   std::string(IsVideo() ? "delivered no picture" : "delivered no sound") + " within " +
                       std::to_string(FIRST_FRAME_TIMEOUT.count()) + " s",
                   0);
}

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
        decoded->pts = piece.captured;
        decoded->best_effort_timestamp = piece.captured;
        soundLost = soundLost || piece.afterLoss;
        return true;
    }
    int packets = 0;
    while (!StopRequested()) {
        int result = avcodec_receive_frame(decoder, decoded);
        if (result == 0) return true;
        if (result != AVERROR(EAGAIN)) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "cannot decode", result);

        result = av_read_frame(input, packet);
        if (result == AVERROR(EAGAIN)) {
            if (std::chrono::steady_clock::now() > deadline) throw NothingWithin();
            std::unique_lock<std::mutex> lock(stopMutex);
            stopSignal.wait_for(lock, RETRY_PAUSE, [this] { return StopRequested(); });
            continue;
        }
        if (result < 0) {
            if (StopRequested()) return false;
            if (std::chrono::steady_clock::now() > deadline) throw NothingWithin();
            // A device that ends or stops answering has gone away: unplugged, or its
            // server has (an external library's error: the X server's connection broke).
            const bool lost = result == AVERROR_EOF || result == AVERROR(EIO) || result == AVERROR(ENODEV) ||
                              result == AVERROR_EXTERNAL;
            if (lost) throw Failure(ErrorType::ERROR_DEVICE_LOST, "the device went away", result);
            throw Failure(ErrorType::ERROR_DEVICE_FAILED, "cannot read", result);
        }
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        result = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (result < 0 && result != AVERROR(EAGAIN)) {
            // A damaged picture from a camera: count it and go on with the next.
            ++decodingErrors;
            if (!audioFormat && !videoFormat && ++packets > FIRST_FRAME_PACKET_LIMIT) {
                throw Failure(ErrorType::ERROR_DEVICE_FAILED, "delivers nothing that decodes", result);
            }
        }
    }
    return false;
}

void DeviceReader::Run(Grabix::IStreamSplitter<Proc::IStreamAudio>* audio,
                       Grabix::IStreamSplitter<Proc::IStreamVideo>* video)
{
    // The frame Open decoded is the first one pushed.
    bool decodedByOpen = firstFrameWaiting;
    firstFrameWaiting = false;
    while (decodedByOpen || NextFrame()) {
        decodedByOpen = false;
        if (IsVideo() && video) {
            for (; decodingErrors > 0; --decodingErrors) video->ReportDecodingError();
            PushVideo(*video);
        } else if (!IsVideo() && audio) {
            for (; decodingErrors > 0; --decodingErrors) audio->ReportDecodingError();
            PushAudio(*audio);
        }
        av_frame_unref(decoded);
    }
    if (video && firstPicture && firstPicture->buf[0]) {
        // No second picture came: the first goes out as it was taken.
        origin = firstCaptured;
        frameIndex = 0;
        EmitVideo(firstPicture, *video);
        av_frame_unref(firstPicture);
    }
    if (framesSkipped > 0) {
        LOG(INFO) << device->GetId() << ": " << framesSkipped << " of " << frameIndex
                  << " pictures skipped: generated too late";
    }
}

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
    if (std::llabs(micros - wallTime) < DEVICE_CLOCK_TOLERANCE) return micros - wallTime + upTime;
    return upTime;
}

void DeviceReader::PushVideo(Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter)
{
    AVFrame* picture = converter ? converter->Convert(decoded) : decoded;
    if (plan.paced) {
        if (origin == 0) origin = Core::GetUpTime();
        EmitVideo(picture, splitter);
        return;
    }
    const long long captured = CaptureTime();
    if (origin == 0) {
        if (!firstPicture->buf[0]) {
            // The first picture waits for the second, which says how long it stands.
            if (av_frame_ref(firstPicture, picture) < 0) throw std::bad_alloc();
            firstCaptured = captured;
            return;
        }
        // A device that takes pictures only when asked (a screen grabber) took none while
        // the session got going after the first: that one stands for one frame period
        // before this one, not for the whole wait.
        origin = std::max(firstCaptured, captured - TimeOfIndex(1, frameRate));
        frameIndex = 0;
        EmitVideo(firstPicture, splitter);
        av_frame_unref(firstPicture);
    }
    // Live pictures go into the slot of the frame grid nearest to when they were taken, a
    // later one than the last: evenly spaced, strictly increasing times that keep the gaps
    // a device leaves when it drops pictures. A picture far off the grid is anchored afresh
    // when it comes late, and skipped when it comes early (a device faster than its rate
    // says), so that the times never go back.
    const double period = 1e6 / boost::rational_cast<double>(frameRate);
    long long slot = std::max(frameIndex, std::llround(static_cast<double>(captured - origin) / period));
    if (std::llabs(origin + TimeOfIndex(slot, frameRate) - captured) > VIDEO_RESYNC_THRESHOLD) {
        if (captured < origin + TimeOfIndex(frameIndex, frameRate)) {
            // Taken before the last picture's end, as pictures come that a device faster
            // than its rate, or a grabber catching up after a stall, delivers: anchored on
            // it the time line would go back. It is skipped instead.
            boost::intrusive_ptr<Proc::DataVideoFF> surplus = Proc::DataVideoFF::Wrap(picture);
            surplus->SetTime(captured);
            surplus->SetDuration(TimeOfIndex(1, frameRate));
            splitter.SkipFrame(surplus);
            return;
        }
        origin = captured;
        slot = 0;
    }
    frameIndex = slot;
    EmitVideo(picture, splitter);
}

void DeviceReader::EmitVideo(AVFrame* picture, Grabix::IStreamSplitter<Proc::IStreamVideo>& splitter)
{
    // A picture with a frame number is one the device delivered; pictures made up further
    // down the line (fillers) have none.
    picture->pts = frameIndex;
    const long long time = origin + TimeOfIndex(frameIndex, frameRate);
    const long long duration = origin + TimeOfIndex(frameIndex + 1, frameRate) - time;
    ++frameIndex;
    boost::intrusive_ptr<Proc::DataVideoFF> frame = Proc::DataVideoFF::Wrap(picture);
    frame->SetTime(time);
    frame->SetDuration(duration);
    if (plan.paced) {
        if (Core::GetUpTime() > time + GENERATOR_BUFFERED_PICTURES * duration) {
            ++framesSkipped;
            splitter.SkipFrame(frame);
            return;
        }
        if (!WaitUntil(time)) {
            // Stopped before it was due: it never went out.
            --frameIndex;
            return;
        }
    }
    splitter.PushFrame(frame);
}

void DeviceReader::PushAudio(Grabix::IStreamSplitter<Proc::IStreamAudio>& splitter)
{
    const Core::Rational sampleRate(decoded->sample_rate);
    const long long samples = decoded->nb_samples;
    decoded->pts = frameIndex;
    long long time, end;
    if (plan.paced) {
        if (origin == 0) origin = Core::GetUpTime();
        time = origin + TimeOfIndex(frameIndex, sampleRate);
        end = origin + TimeOfIndex(frameIndex + samples, sampleRate);
    } else {
        // Counted from the samples, anchored on the device's own time of the first: sound
        // that comes without a gap gets times without one, however the device's own times
        // jitter. It is anchored afresh only where samples went missing: where the device
        // says so, or where its times move away from the count for good.
        const long long captured = CaptureTime();
        bool anchor = origin == 0 || soundLost;
        if (soundLost && origin != 0) VLOG(10) << device->GetId() << ": sound lost; restamped";
        if (!anchor) {
            const long long stray = captured - (origin + TimeOfIndex(frameIndex, sampleRate));
            if (TimeOfIndex(frameIndex, sampleRate) < AUDIO_SETTLING_TIME) {
                // A device's latency is often misjudged at first (a sound server adjusting
                // its buffers): the offset it has once settled is kept, not corrected.
                strayOffset = stray;
            } else if (std::llabs(stray - strayOffset) > AUDIO_RESYNC_THRESHOLD) {
                VLOG(10) << device->GetId() << ": sound strayed " << (stray - strayOffset) << " us; restamped";
                anchor = true;
            }
        }
        if (anchor) {
            origin = captured;
            frameIndex = 0;
            strayOffset = 0;
            soundLost = false;
        }
        time = origin + TimeOfIndex(frameIndex, sampleRate);
        end = origin + TimeOfIndex(frameIndex + samples, sampleRate);
    }
    frameIndex += samples;
    boost::intrusive_ptr<Proc::DataAudioFF> frame = Proc::DataAudioFF::Wrap(decoded);
    frame->SetTime(time);
    frame->SetDuration(end - time);
    if (plan.paced && !WaitUntil(end)) return;
    splitter.PushFrame(frame);
}

}  // namespace Quolin::Backend
