#include "host/Recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h"
#include "CaptureUtil/Encoder/Encoder.h"
#include "host/MediaLength.h"
#include "host/RunTogether.h"
#include "platform/capture/CaptureSessionInitializer.h"
#include "platform/capture/TimeShift.h"
#include "platform/foundation/UpTime.h"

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

// An output whose container holds sound alone takes the audio alone.
bool TakesVideo(const OutputFile& file, const Options& options)
{
    const std::string& container = file.Choice().extension;
    return options.WantsVideo() && (container.empty() || Grabix::Encoder::Offers({container, ""}, true));
}

// Where the recording goes: each --output, or one new name.
std::vector<OutputFile> MakeOutputs(const Options& options)
{
    std::vector<OutputFile> files;
    if (options.outputs.empty() && !options.WantsReplay()) {
        files.push_back(OutputFile::Default(std::time(nullptr), options.videoCodecId));
    }
    for (const std::string& path : options.outputs) {
        OutputFile file = OutputFile::Named(path, options.videoCodecId, options.overwrite);
        // The video codec is the files' with video: one for sound alone asks for none.
        if (!TakesVideo(file, options)) file = OutputFile::Named(path, "", options.overwrite);
        files.push_back(std::move(file));
    }
    return files;
}

// What the replay buffer's own encoding writes: Matroska with video, in the codec asked for
// when it is one Matroska holds; sound alone as the encoder chooses.
Grabix::OutputChoice ReplayChoice(const Options& options)
{
    if (!options.WantsVideo()) return {};
    const bool matroska = Grabix::Encoder::Offers({"mkv", options.videoCodecId}, true);
    return {"mkv", matroska ? options.videoCodecId : ""};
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
      terminal(isatty(STDERR_FILENO) == 1)
{
    QObject::connect(&progressTimer, &QTimer::timeout, &context, [this] { ShowProgress(false); });
    const auto post = [this](std::function<void()> call) { Post(std::move(call)); };
    const auto ended = [this](OutputRecording& output) { OutputEnded(output); };
    for (OutputFile& file : MakeOutputs(this->options)) {
        const bool withVideo = TakesVideo(file, this->options);
        outputs.push_back(std::make_unique<OutputRecording>(std::move(file), withVideo, this->options, post, ended));
    }
    if (this->options.WantsReplay()) {
        replay = std::make_unique<ReplayBuffer>(this->options, post, [this](const std::string& line) { Say(line); });
        outputs.push_back(std::make_unique<OutputRecording>(ReplayChoice(this->options), this->options.WantsVideo(),
                                                            this->options, post, ended));
    }
}

Recorder::~Recorder()
{
    // Reports posted by now die with the context; the threads that post are stopped here.
    for (const auto& output : outputs) output->Stop();
    if (session) session->Stop();
    if (listener) listener->Unsubscribe(this);
    // A capture stream pauses 200 ms as it goes: every output's streams go at once, not one
    // after the other.
    std::vector<std::function<void()>> releases;
    for (const auto& output : outputs) releases.push_back([&output] { output->Release(); });
    RunTogether(releases);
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
        const Grabix::VideoMode defaults = device.GetDefaultMode();
        width = defaults.width;
        height = defaults.height;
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
    CheckDistinct();
    if (replay && !options.replayFolder.empty() && !std::filesystem::is_directory(options.replayFolder)) {
        throw UsageError("--replay-dir " + options.replayFolder + " is no folder");
    }
    for (const auto& output : outputs) {
        if (output->HasFile()) output->File().CheckFree(output->TakesVideo());
    }
    auto discardAll = [this] {
        for (const auto& output : outputs) {
            if (output->HasFile()) output->File().Discard();
        }
    };
    try {
        for (const auto& output : outputs) {
            if (output->HasFile()) output->File().Claim(output->TakesVideo());
        }
    } catch (...) {
        discardAll();
        throw;
    }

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
        discardAll();
        throw;
    }
    listener = registry.GetDeviceListener();
    if (listener) listener->Subscribe(this);
    state = State::Starting;
    session->Start(this);
}

void Recorder::CheckDistinct() const
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i]->HasFile()) continue;
        for (size_t j = 0; j < i; ++j) {
            if (!outputs[j]->HasFile()) continue;
            for (const std::string& mine : outputs[i]->File().Candidates(outputs[i]->TakesVideo())) {
                for (const std::string& theirs : outputs[j]->File().Candidates(outputs[j]->TakesVideo())) {
                    if (mine == theirs) {
                        throw UsageError("--output " + options.outputs[j] + " and --output " + options.outputs[i] +
                                         " could both end as " + mine + ": give each output a name of its own");
                    }
                }
            }
        }
    }
}

void Recorder::OnStarted(const Grabix::ICaptureSessionObservable*,
                         const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                         const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video)
{
    // The streams are made here, on the reporting thread: a back end starts pushing once its
    // report returns, and streams made later on the main thread would miss the first frames.
    // One time line for all: audio and video stay in step, and every file holds the same
    // stretch, also across pauses.
    auto streams = std::make_shared<Connected>();
    streams->timeShift = Grabix::TimeShift::Create();
    for (const auto& output : outputs) {
        // The replay buffer's own output comes last: it needs no streams of its own when a
        // file's packets can fill the buffer.
        if (replay && !output->HasFile()) {
            streams->replayFrom = ReplaySource(streams->outputs);
            if (streams->replayFrom >= 0) {
                streams->outputs.emplace_back();
                continue;
            }
        }
        streams->outputs.push_back(output->Connect(audio, video, streams->timeShift));
    }
    Post([this, streams] {
        if (state == State::Starting) BeginRecording(std::move(*streams));
    });
}

int Recorder::ReplaySource(const std::vector<OutputRecording::Streams>& connected) const
{
    for (size_t i = 0; i < connected.size(); ++i) {
        const OutputRecording& output = *outputs[i];
        const OutputRecording::Streams& streams = connected[i];
        if (!output.HasFile() || !streams.problem.empty() || output.TakesVideo() != options.WantsVideo()) continue;
        const bool withAudio = static_cast<bool>(streams.audio);
        const std::string own = Grabix::Encoder::Chooses(ReplayChoice(options), withAudio, streams.video);
        const Grabix::OutputChoice& choice = output.File().Choice();
        if (!own.empty() && Grabix::Encoder::Chooses(choice, withAudio, streams.video) == own &&
            choice.videoCodecId == ReplayChoice(options).videoCodecId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void Recorder::OnError(const Grabix::ICaptureSessionObservable* failing, ErrorType error)
{
    // The session that failed says what went wrong in words, when it can.
    std::string text = failing ? failing->GetErrorText() : std::string();
    if (text.empty()) text = ErrorText(error);
    Post([this, text] { DeviceFailed(text); });
}

void Recorder::OnStopped(const Grabix::ICaptureSessionObservable*) {}

void Recorder::OnDeviceChanged(const std::string&)
{
    if (terminal && progressShown) std::cerr << "\r\033[K";
    // News, not an error: indented like the progress, unlike the lines that say what failed.
    std::cerr << "  devices changed" << std::endl;
}

void Recorder::BeginRecording(Connected streams)
{
    for (const auto& connected : streams.outputs) {
        if (!connected.problem.empty()) return Fail(connected.problem);
    }
    timeShift = std::move(streams.timeShift);
    if (streams.replayFrom >= 0) {
        // A file's packets fill the replay buffer: its own output, which comes last, goes unused.
        outputs.pop_back();
        streams.outputs.pop_back();
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        OutputRecording& output = *outputs[i];
        const bool fillsReplay = replay && (streams.replayFrom >= 0 ? static_cast<int>(i) == streams.replayFrom
                                                                      : !output.HasFile());
        if (fillsReplay) {
            const auto& video = streams.outputs[i].video;
            const auto format = video ? video->GetFormatCodec() : nullptr;
            output.KeepIn(replay->MakeRing(format.get(), static_cast<bool>(streams.outputs[i].audio)));
        }
        output.Begin(std::move(streams.outputs[i]), timeShift);
        if (fillsReplay && output.GetState() == OutputRecording::State::Running) replay->SetContainer(output.Extension());
    }
    const bool anyRunning = AnyRunning();
    const OutputRecording* firstFailed = nullptr;
    for (const auto& output : outputs) {
        if (output->GetState() != OutputRecording::State::Failed) continue;
        if (anyRunning) {
            Say(output->Error() + "; the other files go on");
        } else if (firstFailed) {
            Say(output->Error());
        } else {
            firstFailed = output.get();
        }
    }
    if (!anyRunning) return Fail(firstFailed->Error());
    state = State::Recording;
    if (pauseWanted) Pause();
    ShowProgress(false);
    progressTimer.start(terminal ? 250 : 1000);
}

bool Recorder::AnyRunning() const
{
    return Shown() != nullptr;
}

const OutputRecording* Recorder::Shown() const
{
    for (const auto& output : outputs) {
        if (output->GetState() == OutputRecording::State::Running) return output.get();
    }
    return nullptr;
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
    const OutputRecording* shown = Shown();
    if (state != State::Recording || !shown || shown->IsPaused()) return;
    // The outputs share the line: the first pauses it for all, the others find it paused.
    for (const auto& output : outputs) output->Pause();
    ++pauses;
    ShowProgress(false);
}

void Recorder::Resume()
{
    pauseWanted = false;
    const OutputRecording* shown = Shown();
    if (state != State::Recording || !shown || !shown->IsPaused()) return;
    for (const auto& output : outputs) output->Resume();
    ShowProgress(false);
}

void Recorder::TogglePause()
{
    const OutputRecording* shown = Shown();
    const bool paused = state == State::Recording ? shown && shown->IsPaused() : pauseWanted;
    if (paused) {
        Resume();
    } else {
        Pause();
    }
}

void Recorder::SaveReplay()
{
    if (!replay || state == State::Done) return;
    if (state == State::Idle || state == State::Starting) return Say("nothing to save yet: the recording has not begun");
    // Up to this moment of the line; in a pause (or before the line starts), what there is.
    long long moment = timeShift ? timeShift->Map(Core::GetUpTime()) : Proc::PacketRing::NO_END;
    if (moment < 0) moment = Proc::PacketRing::NO_END;
    replay->Save(moment);
}

void Recorder::PrintReplaySummary() const
{
    // The buffer's own encoding, when it had one, as a file's summary is given.
    for (const auto& output : outputs) {
        if (output->HasFile() || output->GetState() != OutputRecording::State::Finished) continue;
        RecordingFigures figures = output->Figures(true);
        figures.pauses = pauses;
        figures.paused = PausedSoFar();
        figures.bytes = output->BytesSoFar();
        std::cerr << SummaryText(figures, "the replay buffer");
    }
    std::cerr << replay->Summary() << std::flush;
}

void Recorder::StopRecording()
{
    // What was paused until now; the draining that follows is no pause.
    if (timeShift) pausedAtEnd = timeShift->PausedTime();
    state = State::Stopping;
    for (const auto& output : outputs) output->Stop();
}

void Recorder::OutputEnded(OutputRecording& output)
{
    if (state == State::Done) return;
    if (output.GetState() == OutputRecording::State::Failed) {
        // Its file is gone at once: what it holds cannot be finished.
        if (output.HasFile()) output.File().Discard();
        if (AnyRunning()) {
            // A file that cannot be written ends alone: the others hold the same recording.
            Say(output.Error() + "; the other files go on");
        } else if (std::none_of(outputs.begin(), outputs.end(), [](const auto& each) {
                       return each->GetState() == OutputRecording::State::Finished;
                   })) {
            // The only file, or the last of them all, failed: nothing is left.
            return Fail(output.Error());
        } else {
            Say(output.Error());
        }
    }
    if (!AnyRunning()) Finish();
}

void Recorder::Say(const std::string& message)
{
    if (terminal && progressShown) std::cerr << "\r\033[K";
    progressShown = false;
    std::cerr << "capture-record: " << message << std::endl;
}

void Recorder::DeviceFailed(const std::string& message)
{
    // Once the files are finished, a device that goes with the session is news to nobody.
    if (state == State::Done) return;
    if (state != State::Recording && state != State::Stopping) return Fail(message);
    if (!deviceProblem.empty()) return;
    deviceProblem = message;
    Say(message + (outputs.size() > 1 ? "; the files keep what was recorded" : "; the file keeps what was recorded"));
    // The encoders finish the files as for an interruption.
    if (state == State::Recording) StopRecording();
}

void Recorder::Fail(const std::string& message)
{
    if (!failed) {
        failed = true;
        Say(message);
    }
    if (state == State::Recording) {
        // The encoders finish and report; Finish follows from there.
        StopRecording();
        if (!AnyRunning()) Finish();
    } else if (state == State::Starting || state == State::Idle || !AnyRunning()) {
        Finish();
    }
}

void Recorder::Finish()
{
    if (state == State::Done) return;
    if (pausedAtEnd < 0 && timeShift) pausedAtEnd = timeShift->PausedTime();
    state = State::Done;
    progressTimer.stop();
    // The files are finished: now the devices may go.
    if (session) session->Stop();
    if (listener) listener->Unsubscribe(this);
    listener.reset();
    bool allKept = !failed;
    bool nothingSaid = true;
    const bool anyRecorded = std::any_of(outputs.begin(), outputs.end(), [](const auto& output) {
        return output->GetState() == OutputRecording::State::Finished && output->Frames() > 0;
    });
    if (!failed && anyRecorded) ShowProgress(true);
    for (const auto& output : outputs) {
        if (failed) {
            // Fail said there is no file: each part goes, whatever its encoder wrote into it.
            if (output->HasFile()) output->File().Discard();
        } else if (!FinishOutput(*output, nothingSaid)) {
            allKept = false;
        }
    }
    if (replay) {
        // The saves asked for before the end hold what was recorded up to then.
        replay->FinishSaves();
        if (!failed) PrintReplaySummary();
        if (replay->FailedCount() > 0) allKept = false;
    }
    done(allKept && deviceProblem.empty() ? 0 : 1);
}

bool Recorder::FinishOutput(OutputRecording& output, bool& nothingSaid)
{
    if (!output.HasFile()) {
        // The replay buffer's own encoding: its figures go into the buffer's summary.
        return output.GetState() == OutputRecording::State::Finished;
    }
    OutputFile& file = output.File();
    if (output.GetState() != OutputRecording::State::Finished) {
        // Its failure was said as it came.
        file.Discard();
        return false;
    }
    if (output.Frames() == 0) {
        // Stopped before a frame reached the encoder: a container without a packet is no
        // file a player reads (Matroska's and MP3's are not even well formed).
        if (nothingSaid) Say(deviceProblem.empty() ? "stopped before anything was recorded" : "nothing was recorded");
        nothingSaid = false;
        file.Discard();
        return false;
    }
    const std::string emptyStream = output.EmptyStream();
    std::string problem;
    if (!file.Commit(output.Extension(), problem)) {
        Say(problem + "; the recording is kept in " + file.PartPath());
        std::cout << file.PartPath() << std::endl;
        PrintSummary(output, file.PartPath());
        return false;
    }
    const std::string finalPath = file.FinalPath(output.Extension());
    if (!emptyStream.empty()) Say(emptyStream);
    std::cout << finalPath << std::endl;
    PrintSummary(output, finalPath);
    return emptyStream.empty();
}

long long Recorder::PausedSoFar() const
{
    return pausedAtEnd >= 0 ? pausedAtEnd : timeShift ? timeShift->PausedTime() : 0;
}

void Recorder::ShowProgress(bool last)
{
    // The first that runs, or at the end the first that finished.
    const OutputRecording* shown = Shown();
    for (auto each = outputs.begin(); !shown && each != outputs.end(); ++each) {
        if ((*each)->GetState() == OutputRecording::State::Finished) shown = each->get();
    }
    if (!shown) shown = outputs.front().get();
    RecordingFigures figures = shown->Figures(false);
    figures.pauses = pauses;
    figures.paused = PausedSoFar();
    figures.pausedNow = state == State::Recording && shown->IsPaused();
    // Every file together: what the recording costs the disk; without a file, what the
    // replay buffer's encoding makes.
    figures.bytes = 0;
    for (const auto& output : outputs) {
        if (output->GetState() != OutputRecording::State::Failed && output->HasFile()) figures.bytes += output->BytesSoFar();
    }
    if (!shown->HasFile()) figures.bytes = shown->BytesSoFar();
    std::string line = ProgressLine(figures);
    if (replay && !replay->ProgressText().empty()) line += "  " + replay->ProgressText();
    if (terminal) {
        std::cerr << "\r" << line << "\033[K";
        if (last) std::cerr << "\n";
        std::cerr << std::flush;
    } else {
        std::cerr << line << std::endl;
    }
    progressShown = !last;
}

void Recorder::PrintSummary(const OutputRecording& output, const std::string& path) const
{
    RecordingFigures figures = output.Figures(true);
    figures.pauses = pauses;
    figures.paused = PausedSoFar();
    figures.bytes = FileSize(path);
    // What a player will say; what was written when the file cannot be read back.
    const long long length = MediaLength(path);
    figures.length = length >= 0 ? length : std::max(output.LengthWritten(), figures.length);
    std::cerr << SummaryText(figures, path) << std::flush;
}

}  // namespace Quolin::Host
