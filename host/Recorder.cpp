#include "host/Recorder.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "CaptureUtil/Encoder/Encoder.h"
#include "backend/BackendSession.h"
#include "backend/Device.h"
#include "host/MediaLength.h"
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

std::string SecondsText(long long us)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(2);
    text << static_cast<double>(us) / 1e6 << " s";
    return text.str();
}

OutputFile MakeOutput(const Options& options)
{
    if (options.output.empty()) return OutputFile::Default(std::time(nullptr), options.videoCodecId);
    return OutputFile::Named(options.output, options.videoCodecId, options.overwrite);
}

template <class T>
StreamFigures FiguresOf(const boost::intrusive_ptr<RecordedStream<T>>& stream)
{
    StreamFigures figures;
    if (!stream) return figures;
    figures.present = true;
    figures.frames = stream->Frames();
    figures.skipped = stream->Skipped();
    figures.fillers = stream->Fillers();
    figures.filled = stream->Filled();
    figures.recorded = stream->Recorded();
    return figures;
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
      output(MakeOutput(options)),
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
    if (!device) {
        // What is missing, where the back end knows: a daemon, a portal, a node that is a source.
        const std::string why = backEnd->WhyAbsent(id);
        throw UsageError((why.empty() ? std::string("no ") + KindName(kind) + " device '" + id + "'" : why) +
                         " (see --list-devices)");
    }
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

    // Before any device is opened: a file that may not be replaced, a place that cannot
    // be written, a recording under way into the same file.
    output.CheckFree(options.WantsVideo());
    output.Claim(options.WantsVideo());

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
        output.Discard();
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
    // The streams are made here, on the reporting thread: a back end starts pushing once its
    // report returns, and streams made later on the main thread would miss the first frames.
    auto streams = std::make_shared<Connected>(ConnectStreams(audio, video));
    Post([this, streams] {
        if (state == State::Starting) BeginRecording(std::move(*streams));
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
    Post([this, text] { DeviceFailed(text); });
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

void Recorder::OnProgress(long long duration, long long bytes)
{
    Post([this, duration, bytes] {
        bytesWritten = std::max(bytesWritten, bytes);
        lengthWritten = std::max(lengthWritten, duration);
    });
}

void Recorder::OnFinished()
{
    Post([this] { Finish(true); });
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
    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, LevelMeter* meter, std::string& problem) const
{
    if (!provider) {
        problem = "the capture session offers no " + kind;
        return nullptr;
    }
    auto recorded = RecordedStream<T>::Create(options.duration, meter);
    auto capture = provider->CreateStream(kind, recorded->SkipCounter());
    if (!capture) {
        problem = "the capture session gives no " + kind + " stream";
        return nullptr;
    }
    capture->SetTimeShift(timeShift);
    recorded->SetSource(capture);
    return recorded;
}

Recorder::Connected Recorder::ConnectStreams(
    const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
    const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video)
{
    // One time line for both: audio and video stay in step, also across pauses.
    Connected streams;
    streams.timeShift = Grabix::TimeShift::Create();
    if (options.WantsAudio()) {
        streams.audio = Connect(audio, "audio", streams.timeShift, &level, streams.problem);
        if (!streams.audio) return streams;
    }
    if (options.WantsVideo()) streams.video = Connect(video, "video", streams.timeShift, nullptr, streams.problem);
    return streams;
}

void Recorder::BeginRecording(Connected streams)
{
    if (!streams.problem.empty()) return Fail(streams.problem);
    audioStream = std::move(streams.audio);
    videoStream = std::move(streams.video);
    timeShift = std::move(streams.timeShift);
    encoder = Grabix::Encoder::Create(this);
    encoder->SetTimeShift(timeShift);
    try {
        encoder->StartWith(extension, audioStream, videoStream, Core::ioPath(output.PartPath()), output.Choice());
    } catch (const std::exception& error) {
        encoder.reset();
        return Fail(error.what());
    }
    state = State::Recording;
    if (pauseWanted) Pause();
    ShowProgress(false);
    progressTimer.start(terminal ? 250 : 1000);
}

void Recorder::Interrupt()
{
    if (state == State::Starting) {
        Fail("interrupted before the recording began");
    } else if (state == State::Recording) {
        StopRecording();
    }
}

void Recorder::Pause()
{
    if (options.WantsHistogram()) {
        // Its pictures come on a time line of the session's own, which would not pause.
        return Say("pausing is not available with --video histogram");
    }
    if (state == State::Idle || state == State::Starting) {
        pauseWanted = true;
        return;
    }
    if (state != State::Recording || encoder->IsPaused()) return;
    encoder->Pause();
    ++pauses;
    ShowProgress(false);
}

void Recorder::Resume()
{
    pauseWanted = false;
    if (state != State::Recording || !encoder->IsPaused()) return;
    encoder->Resume();
    ShowProgress(false);
}

void Recorder::TogglePause()
{
    const bool paused = state == State::Recording ? encoder->IsPaused() : pauseWanted;
    if (paused) {
        Resume();
    } else {
        Pause();
    }
}

void Recorder::StopRecording()
{
    // What was paused until now; the draining that follows is no pause.
    if (timeShift) pausedAtEnd = timeShift->PausedTime();
    state = State::Stopping;
    encoder->Stop();
}

void Recorder::Say(const std::string& message)
{
    if (terminal && progressShown) std::cerr << "\r\033[K";
    progressShown = false;
    std::cerr << "capture-record: " << message << std::endl;
}

void Recorder::DeviceFailed(const std::string& message)
{
    // Once the file is finished, a device that goes with the session is news to nobody.
    if (state == State::Done) return;
    if (state != State::Recording && state != State::Stopping) return Fail(message);
    if (!deviceProblem.empty()) return;
    deviceProblem = message;
    Say(message + "; the file keeps what was recorded");
    // The encoder finishes the file as for an interruption.
    if (state == State::Recording) StopRecording();
}

void Recorder::Fail(const std::string& message)
{
    if (!failed) {
        failed = true;
        Say(message);
    }
    if (state == State::Recording) {
        // The encoder finishes and reports; Finish follows from there.
        StopRecording();
    } else if (state == State::Starting || state == State::Idle) {
        Finish(false);
    }
}

std::string Recorder::EmptyStream() const
{
    // Fillers are made up, not recorded.
    auto empty = [](const auto& stream) { return stream && stream->Frames() == stream->Fillers(); };
    const std::string length = SecondsText(options.duration);
    if (empty(videoStream)) {
        return "the video (" + options.video + ") recorded nothing in " + length + "; the file keeps the audio";
    }
    if (empty(audioStream)) {
        return "the audio (" + options.audio + ") recorded nothing in " + length + "; the file keeps the video";
    }
    return "";
}

void Recorder::Finish(bool finished)
{
    if (state == State::Done) return;
    if (pausedAtEnd < 0 && timeShift) pausedAtEnd = timeShift->PausedTime();
    const long long frames = (audioStream ? audioStream->Frames() : 0) + (videoStream ? videoStream->Frames() : 0);
    state = State::Done;
    progressTimer.stop();
    // The file is finished: now the devices may go.
    if (session) session->Stop();
    if (listener) listener->Unsubscribe(this);
    listener.reset();
    if (finished && frames == 0) {
        // Stopped before a frame reached the encoder: a container without a packet is no
        // file a player reads (Matroska's and MP3's are not even well formed).
        Say(deviceProblem.empty() ? "stopped before anything was recorded" : "nothing was recorded");
        finished = false;
    }
    // Fail said the file is gone: the encoder removed it, or it never began.
    if (!finished || failed) {
        output.Discard();
        done(1);
        return;
    }
    ShowProgress(true);
    const std::string emptyStream = EmptyStream();
    std::string problem;
    if (!output.Commit(extension, problem)) {
        Say(problem + "; the recording is kept in " + output.PartPath());
        std::cout << output.PartPath() << std::endl;
        PrintSummary(output.PartPath());
        done(1);
        return;
    }
    const std::string finalPath = output.FinalPath(extension);
    if (!emptyStream.empty()) Say(emptyStream);
    std::cout << finalPath << std::endl;
    PrintSummary(finalPath);
    done(deviceProblem.empty() && emptyStream.empty() ? 0 : 1);
}

RecordingFigures Recorder::Figures() const
{
    RecordingFigures figures;
    figures.video = FiguresOf(videoStream);
    figures.audio = FiguresOf(audioStream);
    figures.length = std::max(figures.video.recorded, figures.audio.recorded);
    figures.pauses = pauses;
    figures.paused = pausedAtEnd >= 0 ? pausedAtEnd : timeShift ? timeShift->PausedTime() : 0;
    figures.pausedNow = state == State::Recording && encoder->IsPaused();
    return figures;
}

void Recorder::ShowProgress(bool last)
{
    RecordingFigures figures = Figures();
    figures.audioPeak = level.PeakOfLastSecond();
    figures.bytes = std::max(bytesWritten, FileSize(output.PartPath()));
    const std::string line = ProgressLine(figures);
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
    RecordingFigures figures = Figures();
    figures.audioPeak = level.Peak();
    figures.bytes = FileSize(path);
    // What a player will say; what was written when the file cannot be read back.
    const long long length = MediaLength(path);
    figures.length = length >= 0 ? length : std::max(lengthWritten, figures.length);
    std::cerr << SummaryText(figures, path) << std::flush;
}

}  // namespace Quolin::Host
