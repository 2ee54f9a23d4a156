#include "host/Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>


#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "CaptureUtil/Encoder/Encoder.h"
#include "backend/BackendSession.h"
#include "backend/Device.h"
#include "platform/capture/CaptureSessionInitializer.h"
#include "platform/capture/TimeShift.h"

namespace Quolin::Host {

using Grabix::DeviceKind;
using Grabix::VideoCaptureSettingsFilter;

namespace {

const char* KindName(DeviceKind kind)
{
    return kind == DeviceKind::Video ? "video" : "audio";
}

std::string RateText(const Core::Rational& rate)
{
    std::ostringstream text;
    text << rate.numerator();
    if (rate.denominator() != 1) text << "/" << rate.denominator();
    return text.str();
}

std::string ErrorText(Grabix::ICaptureSessionObserver::ErrorType error)
{
    switch (error) {
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST:
        return "a device went away";
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_BUSY:
        return "a device is in use by another program";
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_FAILED:
        return "a device failed";
    default:
        return "capture failed";
    }
}

std::string Megabytes(long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

long long FileSize(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

}  // namespace

Recorder::Recorder(const Options& options, Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd,
                   std::function<void(int)> done)
    : options(options),
      registry(registry),
      backEnd(std::move(backEnd)),
      done(std::move(done)),
      partPath(options.output + ".part"),
      terminal(isatty(STDERR_FILENO) == 1)
{
    QObject::connect(&progressTimer, &QTimer::timeout, &context, [this] { ShowProgress(false); });
}

Recorder::~Recorder()
{
    // Reports posted by now die with the context; the threads that post are stopped here.
    if (encoder) encoder->Stop();
    if (session) session->Stop();
    if (listener) listener->Unsubscribe(this);
}

void Recorder::Post(std::function<void()> call)
{
    QMetaObject::invokeMethod(&context, std::move(call), Qt::QueuedConnection);
}

boost::intrusive_ptr<Grabix::ICaptureDevice> Recorder::Resolve(const std::string& id, DeviceKind kind) const
{
    auto device = backEnd->FindDevice(id);
    if (!device) throw UsageError(std::string("no ") + KindName(kind) + " device '" + id + "' (see --list-devices)");
    if (device->GetKind() != kind) throw UsageError("'" + id + "' is not a " + KindName(kind) + " device");
    return device;
}

void Recorder::CheckMode(const Grabix::ICaptureDevice& device) const
{
    if (options.width == 0 && options.frameRate == 0) return;
    const auto ranges = device.GetVideoModes();
    if (ranges.empty()) return;  // the device takes what it is given, or says why not
    VideoCaptureSettingsFilter::Modes modes;
    for (const auto& range : ranges) {
        VideoCaptureSettingsFilter::Process(range.width, range.height, range.frameRates, modes);
    }

    unsigned width = options.width, height = options.height;
    if (width == 0) {
        const auto* own = dynamic_cast<const Backend::Device*>(&device);
        if (own) {
            width = own->Describe().defaultMode.width;
            height = own->Describe().defaultMode.height;
        }
    }
    const std::string see = " (see --list-modes " + device.GetId() + ")";
    auto found = modes.find({width, height});
    if (found == modes.end()) {
        if (options.width == 0) return;  // a size of the device's own choosing
        throw UsageError(device.GetId() + " does not offer " + std::to_string(width) + "x" + std::to_string(height) +
                         see);
    }
    if (options.frameRate == 0) return;
    // Rates are offered to the thousandth: 23.976 and 24000/1001 name the same one.
    const double asked = boost::rational_cast<double>(options.frameRate);
    for (const auto& rate : found->second) {
        if (std::fabs(boost::rational_cast<double>(rate) - asked) < 0.0005) return;
    }
    throw UsageError(device.GetId() + " does not offer " + RateText(options.frameRate) + " fps at " +
                     std::to_string(width) + "x" + std::to_string(height) + see);
}

void Recorder::Start()
{
    boost::intrusive_ptr<Grabix::ICaptureDevice> video, audio;
    if (options.WantsVideo() && !options.WantsHistogram()) {
        video = Resolve(options.video, DeviceKind::Video);
        CheckMode(*video);
    }
    if (options.WantsAudio()) audio = Resolve(options.audio, DeviceKind::Audio);

    // Fail before any device is opened when the file cannot be written.
    const int fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + partPath + ": " + std::strerror(errno));
    close(fd);

    std::vector<Grabix::DeviceUnit> units;
    if (video) {
        Core::Property settings("settings");
        if (options.width > 0) {
            settings.SetChild(Backend::SettingKeys::WIDTH, static_cast<int>(options.width));
            settings.SetChild(Backend::SettingKeys::HEIGHT, static_cast<int>(options.height));
        }
        if (options.frameRate > 0) {
            settings.SetChild(Backend::SettingKeys::FRAME_RATE_NUM, options.frameRate.numerator());
            settings.SetChild(Backend::SettingKeys::FRAME_RATE_DEN, options.frameRate.denominator());
        }
        if (!options.pixelFormat.empty()) settings.SetChild(Backend::SettingKeys::PIXEL_FORMAT, options.pixelFormat);
        units.push_back({video, Grabix::ICaptureSettings::Create(settings)});
    }
    if (audio) units.push_back({audio, Grabix::ICaptureSettings::Create(Core::Property("settings"))});

    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    const Grabix::CaptureSessionInitializer initializer(units, noEffects, nullptr, Proc::PixFmt::NONE);
    try {
        session = registry.CreateCaptureSession(initializer, backEnd);
    } catch (...) {
        std::remove(partPath.c_str());
        throw;
    }
    listener = registry.GetDeviceListener();
    if (listener) listener->Subscribe(this);
    state = State::Starting;
    session->Start(this);
}

void Recorder::OnStarted(const Grabix::ICaptureSessionObservable*,
                         const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                         const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video)
{
    Post([this, audio, video] {
        if (state == State::Starting) BeginRecording(audio, video);
    });
}

void Recorder::OnError(const Grabix::ICaptureSessionObservable* failing, ErrorType error)
{
    // The back end's own session says what went wrong in words.
    std::string text;
    if (const auto* backEndSession = dynamic_cast<const Backend::BackendSession*>(failing)) {
        text = backEndSession->GetErrorText();
    }
    if (text.empty()) text = ErrorText(error);
    Post([this, text] { Fail(text); });
}

void Recorder::OnStopped(const Grabix::ICaptureSessionObservable*) {}

void Recorder::OnError(std::exception_ptr error)
{
    std::string text = "the recording failed";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        text = exception.what();
    } catch (...) {
    }
    Post([this, text] {
        Fail(text);
        Finish(false);
    });
}

void Recorder::OnProgress(long long, long long bytes)
{
    Post([this, bytes] { bytesWritten = std::max(bytesWritten, bytes); });
}

void Recorder::OnFinished()
{
    Post([this] { Finish(!failed); });
}

void Recorder::OnDeviceChanged(const std::string&)
{
    if (terminal && progressShown) std::cerr << "\r\033[K";
    // News, not an error: indented like the progress, unlike the lines that say what failed.
    std::cerr << "  devices changed" << std::endl;
}

template <class T>
boost::intrusive_ptr<RecordedStream<T>> Recorder::Connect(
    const boost::intrusive_ptr<Grabix::IStreamProvider<T>>& provider, const std::string& kind,
    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, std::string& problem) const
{
    if (!provider) {
        problem = "the capture session offers no " + kind;
        return nullptr;
    }
    auto recorded = RecordedStream<T>::Create(options.duration);
    auto capture = provider->CreateStream(kind, recorded->SkipCounter());
    if (!capture) {
        problem = "the capture session gives no " + kind + " stream";
        return nullptr;
    }
    capture->SetTimeShift(timeShift);
    recorded->SetSource(capture);
    return recorded;
}

void Recorder::BeginRecording(const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                              const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video)
{
    // One time line for both: audio and video stay in step.
    const boost::intrusive_ptr<Grabix::TimeShift> timeShift = Grabix::TimeShift::Create();
    std::string problem;
    if (options.WantsAudio()) {
        audioStream = Connect(audio, "audio", timeShift, problem);
        if (!audioStream) return Fail(problem);
    }
    if (options.WantsVideo()) {
        videoStream = Connect(video, "video", timeShift, problem);
        if (!videoStream) return Fail(problem);
    }
    encoder = Grabix::Encoder::Create(this);
    try {
        encoder->Start(extension, audioStream, videoStream, Core::ioPath(partPath));
    } catch (const std::exception& error) {
        encoder.reset();
        return Fail(error.what());
    }
    state = State::Recording;
    ShowProgress(false);
    progressTimer.start(terminal ? 250 : 1000);
}

void Recorder::Interrupt()
{
    if (state == State::Starting) {
        Fail("interrupted before the recording began");
    } else if (state == State::Recording) {
        // The file is finished with what was recorded; OnFinished follows.
        state = State::Stopping;
        encoder->Stop();
    }
}

void Recorder::Fail(const std::string& message)
{
    if (!failed) {
        failed = true;
        if (terminal && progressShown) std::cerr << "\r\033[K";
        std::cerr << "capture-record: " << message << std::endl;
    }
    if (state == State::Recording) {
        // The encoder finishes and reports; Finish follows from there.
        state = State::Stopping;
        encoder->Stop();
    } else if (state == State::Starting || state == State::Idle) {
        Finish(false);
    }
}

void Recorder::Finish(bool succeeded)
{
    if (state == State::Done) return;
    const long long frames = (audioStream ? audioStream->Frames() : 0) + (videoStream ? videoStream->Frames() : 0);
    if (succeeded && frames == 0) {
        // Stopped before a frame reached the encoder: a container without a packet is no
        // file a player reads (Matroska's and MP3's are not even well formed).
        Fail("stopped before anything was recorded");
        succeeded = false;
    }
    state = State::Done;
    progressTimer.stop();
    // The file is finished: now the devices may go.
    if (session) session->Stop();
    if (listener) listener->Unsubscribe(this);
    listener.reset();
    if (!succeeded) {
        std::remove(partPath.c_str());
        done(1);
        return;
    }
    ShowProgress(true);
    const std::string finalPath = options.output + "." + extension;
    std::error_code error;
    std::filesystem::rename(partPath, finalPath, error);
    if (error) {
        std::cerr << "capture-record: cannot rename " << partPath << " to " << finalPath << ": " << error.message()
                  << std::endl;
        std::remove(partPath.c_str());
        done(1);
        return;
    }
    std::cout << finalPath << std::endl;
    PrintSummary(finalPath);
    done(0);
}

void Recorder::ShowProgress(bool last)
{
    long long recorded = 0, frames = 0, skipped = 0;
    if (audioStream) {
        recorded = std::max(recorded, audioStream->Recorded());
        frames += audioStream->Frames();
        skipped += audioStream->Skipped();
    }
    if (videoStream) {
        recorded = std::max(recorded, videoStream->Recorded());
        frames += videoStream->Frames();
        skipped += videoStream->Skipped();
    }
    const long long bytes = std::max(bytesWritten, FileSize(partPath));
    char line[128];
    std::snprintf(line, sizeof(line), "%7.1f s  %lld frames  %lld skipped  %s", static_cast<double>(recorded) / 1e6,
                  frames, skipped, Megabytes(bytes).c_str());
    if (terminal) {
        std::cerr << "\r" << line << "\033[K";
        if (last) std::cerr << "\n";
        std::cerr << std::flush;
    } else {
        std::cerr << line << std::endl;
    }
    progressShown = !last;
}

void Recorder::PrintSummary(const std::string& path) const
{
    const long long recorded =
        std::max(audioStream ? audioStream->Recorded() : 0, videoStream ? videoStream->Recorded() : 0);
    char length[32];
    std::snprintf(length, sizeof(length), "%.2f s", static_cast<double>(recorded) / 1e6);
    std::cerr << "capture-record: " << length << ", " << Megabytes(FileSize(path)) << " in " << path << "\n";
    auto line = [](const char* kind, long long frames, long long skipped, long long fillers) {
        std::cerr << "  " << kind << ": " << frames << " frames, " << skipped << " skipped, " << fillers << " filler\n";
    };
    if (videoStream) line("video", videoStream->Frames(), videoStream->Skipped(), videoStream->Fillers());
    if (audioStream) line("audio", audioStream->Frames(), audioStream->Skipped(), audioStream->Fillers());
    std::cerr << std::flush;
}

}  // namespace Quolin::Host
