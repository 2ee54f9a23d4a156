#include "backend/LibavInput.h"

#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include "backend/DeviceCatalog.h"
#include "platform/media/FramePayload.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;

namespace {

constexpr std::chrono::milliseconds RETRY_PAUSE(5);
// A device that gives this many packets without a picture or sound gives none.
constexpr int FIRST_FRAME_PACKET_LIMIT = 500;

}  // namespace

void RegisterLibavDevices()
{
    static const bool registered = [] {
        avdevice_register_all();
        return true;
    }();
    (void)registered;
}

LibavInput::LibavInput(const InputPlan& plan, std::string idIn, bool video, const std::atomic<bool>& stopRequested)
    : id(std::move(idIn)), stopRequested(stopRequested), display(plan.formatName == "x11grab"), url(plan.url)
{
    try {
        RegisterLibavDevices();
        const AVInputFormat* format = av_find_input_format(plan.formatName.c_str());
        if (!format) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "this FFmpeg cannot capture " + plan.formatName, 0);

        input = avformat_alloc_context();
        if (!input) throw std::bad_alloc();
        // Blocking reads end when a stop is asked for, or (those that look) when the frame
        // waited for is overdue.
        input->interrupt_callback.callback = [](void* self) -> int {
            const auto* reader = static_cast<LibavInput*>(self);
            return reader->stopRequested.load(std::memory_order_acquire) ||
                           std::chrono::steady_clock::now() > reader->deadline
                       ? 1
                       : 0;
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

        const AVMediaType kind = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        streamIndex = av_find_best_stream(input, kind, -1, -1, nullptr, 0);
        if (streamIndex < 0) {
            throw Failure(ErrorType::ERROR_DEVICE_FAILED, video ? "delivers no picture" : "delivers no sound", 0);
        }
        const AVStream* stream = input->streams[streamIndex];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "delivers what this FFmpeg cannot decode", 0);
        decoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        if (!decoder || !packet) throw std::bad_alloc();
        result = avcodec_parameters_to_context(decoder, stream->codecpar);
        if (result >= 0) result = avcodec_open2(decoder, codec, nullptr);
        if (result < 0) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "cannot decode", result);
        stampNumerator = stream->time_base.num;
        stampDenominator = stream->time_base.den;
        if (video) {
            frameRate = plan.frameRate;
            if (frameRate <= 0 && stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
                frameRate = Core::Rational(stream->avg_frame_rate.num, stream->avg_frame_rate.den);
            }
            if (frameRate <= 0 && stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) {
                frameRate = Core::Rational(stream->r_frame_rate.num, stream->r_frame_rate.den);
            }
        }
    } catch (...) {
        Release();
        throw;
    }
}

LibavInput::~LibavInput()
{
    Release();
}

// Works on a half-built object: each call accepts a null pointer and leaves null behind. After a
// failed avformat_open_input, input is null already.
void LibavInput::Release()
{
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
}

DeviceError LibavInput::Failure(ErrorType type, const std::string& what, int code) const
{
    std::string message = id + ": " + what;
    // FFmpeg's errors are negative; callers pass 0 when there is no reason to add.
    if (code < 0) message += ": " + Proc::FFmpegErrorText(code);
    return DeviceError(stopRequested.load(std::memory_order_acquire) ? ErrorType::ERROR_UNKNOWN : type, message);
}

void LibavInput::Wake()
{
    // Taken so that the notification cannot fall between a waiter's look at the flag and its
    // wait.
    { std::lock_guard<std::mutex> lock(wakeMutex); }
    wake.notify_all();
}

int LibavInput::TakeDecodingErrors()
{
    const int errors = decodingErrors;
    decodingErrors = 0;
    return errors;
}

LibavInput::Result LibavInput::Read(AVFrame* frame, std::chrono::steady_clock::time_point until)
{
    deadline = until;
    const auto stopped = [this] { return stopRequested.load(std::memory_order_acquire); };
    int packets = 0;
    while (!stopped()) {
        int result = avcodec_receive_frame(decoder, frame);
        if (result == 0) {
            delivered = true;
            return Result::Frame;
        }
        if (result != AVERROR(EAGAIN)) throw Failure(ErrorType::ERROR_DEVICE_FAILED, "cannot decode", result);

        result = av_read_frame(input, packet);
        if (result == AVERROR(EAGAIN)) {
            if (std::chrono::steady_clock::now() > deadline) return Result::TimedOut;
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, RETRY_PAUSE, stopped);
            continue;
        }
        if (result < 0) {
            if (stopped()) return Result::Stopped;
            if (std::chrono::steady_clock::now() > deadline) return Result::TimedOut;
            // A device that ends or stops answering has gone away: unplugged, or its server
            // has (an external library's error: the X server's connection broke).
            const bool lost = result == AVERROR_EOF || result == AVERROR(EIO) || result == AVERROR(ENODEV) ||
                              result == AVERROR_EXTERNAL;
            // The grabber says no more than that its library failed: a display that no longer
            // answers a new connection is a server that went away (killed, or its session ended).
            if (lost && display && !Catalog::X11Device(url)) {
                throw Failure(ErrorType::ERROR_DEVICE_LOST, "the X server of display " + url + " went away", 0);
            }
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
            if (!delivered && ++packets > FIRST_FRAME_PACKET_LIMIT) {
                throw Failure(ErrorType::ERROR_DEVICE_FAILED, "delivers nothing that decodes", result);
            }
        }
    }
    return Result::Stopped;
}

}  // namespace Quolin::Backend
