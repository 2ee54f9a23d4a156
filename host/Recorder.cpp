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
#include "host/FrameRates.h"
#include "host/MediaLength.h"
#include "host/RunTogether.h"
#include "host/SignalWatch.h"
#include "hostsupport/ErrorText.h"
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

// The time at the start of a progress line: "    2.5 s".
constexpr size_t TIME_FIELD = 9;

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
    if (options.outputs.empty() && options.streams.empty() && !options.WantsReplay()) {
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

// A write that fails (its reader gone, its terminal hung up) loses that text and no more: the
// stream is made good again for the next.
void Write(std::ostream& stream, const std::string& text)
{
    stream << text << std::flush;
    stream.clear();
}

// What plays of a file cut short after its last whole unit.
long long KeptLength(const std::string& path)
{
    const long long length = MediaLength(path);
    return length >= 0 ? length : PacketsLength(path);
}

// Whether the process is in the background of the terminal fd is: the shell has it, and a
// line drawn there would land in the middle of the shell's.
bool InBackground(int fd)
{
    const pid_t group = tcgetpgrp(fd);
    return group >= 0 && group != getpgrp();
}

std::string SecondsText(long long us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    return text;
}

long long FileSize(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

}  // namespace

Recorder::Recorder(const Options& options, HostSupport::Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd,
                   std::function<void(int)> done)
    : options(options),
      registry(registry),
      backEnd(std::move(backEnd)),
      done(std::move(done)),
      terminal(isatty(STDERR_FILENO) == 1),
      streaming(
          this->options, [this](std::function<void()> call) { Post(std::move(call)); },
          [this](const std::string& message) { Say(message); },
          [this](OutputRecording& encoding) { StreamEncodingEnded(encoding); })
{
    QObject::connect(&progressTimer, &QTimer::timeout, &context, [this] { ShowProgress(false); });
    for (OutputFile& file : MakeOutputs(this->options)) {
        const bool withVideo = TakesVideo(file, this->options);
        outputs.push_back(std::make_unique<OutputRecording>(
            std::move(file), withVideo, this->options, [this](std::function<void()> call) { Post(std::move(call)); },
            [this](OutputRecording& output) { OutputEnded(output); }));
    }
    streaming.Plan(outputs);
    if (this->options.WantsReplay()) {
        replay = std::make_unique<ReplayBuffer>(
            this->options, [this](std::function<void()> call) { Post(std::move(call)); },
            [this](const std::string& message) { Say(message); },
            [this](OutputRecording& encoding) { ReplayEncodingEnded(encoding); });
        replay->Plan(outputs, streaming.Encoding());
    }
}

Recorder::~Recorder()
{
    // Reports posted by now die with the context; the threads that post are stopped here.
    for (const auto& output : outputs) output->Stop();
    if (OutputRecording* encoding = streaming.Encoding()) encoding->Stop();
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) encoding->Stop();
    if (session) session->Stop();
    if (soundSessions) soundSessions->Stop();
    if (listener) listener->Unsubscribe(this);
    // A capture stream pauses 200 ms as it goes: every output's streams go at once, not one
    // after the other.
    std::vector<std::function<void()>> releases;
    for (const auto& output : outputs) releases.push_back([&output] { output->Release(); });
    if (OutputRecording* encoding = streaming.Encoding()) releases.push_back([encoding] { encoding->Release(); });
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) {
        releases.push_back([encoding] { encoding->Release(); });
    }
    RunTogether(releases);
}

void Recorder::Post(std::function<void()> call)
{
    QMetaObject::invokeMethod(&context, std::move(call), Qt::QueuedConnection);
}

boost::intrusive_ptr<Grabix::ICaptureDevice> Recorder::Resolve(const std::string& id, DeviceKind kind) const
{
    // A look-up may wait on a daemon (a desktop portal that does not answer, for seconds),
    // here on the main thread, where a signal would wait with it.
    const SignalWatch::EndAtOnce lookingUp;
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
    // Interrupted before the start: it starts nothing.
    if (interruptions > 0) return Fail(INTERRUPTED_EARLY);
    boost::intrusive_ptr<Grabix::ICaptureDevice> video, audio;
    if (options.WantsVideo() && !options.WantsHistogram()) {
        video = Resolve(options.video, DeviceKind::Video);
        CheckMode(*video);
    }
    if (options.WantsAudio()) audio = Resolve(options.audio, DeviceKind::Audio);
    std::vector<boost::intrusive_ptr<Grabix::ICaptureDevice>> moreSound;
    for (size_t i = 1; i < options.audioSources.size(); ++i) {
        moreSound.push_back(Resolve(options.audioSources[i].device, DeviceKind::Audio));
    }
    // The summary names the devices default and desktop were found as.
    for (size_t i = 0; audio && i < options.audioSources.size(); ++i) {
        const std::string id = (i == 0 ? audio : moreSound[i - 1])->GetId();
        for (const auto& output : outputs) output->Sound().SetFound(i, id);
        for (OutputRecording* encoding : EncodingsBeside()) encoding->Sound().SetFound(i, id);
    }

    // Before any device is opened: a file that may not be replaced, a place that cannot
    // be written, a recording under way into the same file.
    CheckDistinct();
    if (replay && !options.replayFolder.empty() && !std::filesystem::is_directory(options.replayFolder)) {
        throw UsageError("--replay-dir " + options.replayFolder + " is no folder");
    }
    for (const auto& output : outputs) output->File().CheckFree(output->TakesVideo());
    auto discardAll = [this] {
        for (const auto& output : outputs) output->File().Discard();
    };
    try {
        for (const auto& output : outputs) output->File().Claim(output->TakesVideo());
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
        if (!moreSound.empty()) MakeSoundSessions(moreSound);
    } catch (...) {
        discardAll();
        throw;
    }
    listener = registry.GetDeviceListener();
    if (listener) listener->Subscribe(this);
    line = Grabix::TimeShift::Create();
    // The sessions start one after another, each as its devices come up: the line starts once
    // all have, so that the first one's pictures are not lost from its queue meanwhile.
    if (soundSessions) line->Hold();
    state = State::Starting;
    session->Start(this);
    if (soundSessions) soundSessions->Start();
}

void Recorder::CheckDistinct() const
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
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
    streams->timeShift = line;
    for (const auto& output : outputs) streams->outputs.push_back(output->Connect(audio, video, streams->timeShift));
    if (OutputRecording* encoding = streaming.Encoding()) {
        streams->streaming = encoding->Connect(audio, video, streams->timeShift);
    }
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) {
        streams->replay = encoding->Connect(audio, video, streams->timeShift);
    }
    Post([this, streams] {
        if (state != State::Starting) return;
        mainStreams = std::move(*streams);
        BeginWhenAllStarted();
    });
}

void Recorder::OnError(const Grabix::ICaptureSessionObservable* failing, ErrorType error)
{
    // The session that failed says what went wrong in words, when it can.
    Post([this, text = HostSupport::ErrorText(failing, error)] { DeviceFailed(text); });
}

void Recorder::OnStopped(const Grabix::ICaptureSessionObservable*) {}

void Recorder::OnDeviceChanged(const std::string&)
{
    // News, not an error: indented like the progress, unlike the lines that say what failed.
    Write(std::cerr, std::string(terminal && progressShown ? "\r\033[K" : "") + "  devices changed\n");
}

void Recorder::BeginRecording(Connected streams)
{
    for (const auto& connected : streams.outputs) {
        if (!connected.problem.empty()) return Fail(connected.problem);
    }
    if (!streams.streaming.problem.empty()) return Fail(streams.streaming.problem);
    if (!streams.replay.problem.empty()) return Fail(streams.replay.problem);
    timeShift = std::move(streams.timeShift);
    if (replay) {
        // The ring, sized for the pictures of the encoding that feeds it, goes to that encoder.
        const OutputRecording::Streams* feeding = &streams.replay;
        if (replay->Source() == streaming.Encoding()) feeding = &streams.streaming;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (replay->Source() == outputs[i].get()) feeding = &streams.outputs[i];
        }
        const auto format = feeding->video ? feeding->video->GetFormatCodec() : nullptr;
        replay->Attach(format.get(), static_cast<bool>(feeding->audio));
    }
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i]->Begin(std::move(streams.outputs[i]), timeShift);
    if (OutputRecording* encoding = streaming.Encoding()) {
        encoding->Begin(std::move(streams.streaming), timeShift);
        if (encoding->GetState() == OutputRecording::State::Failed) Say(encoding->Error());
    }
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) {
        encoding->Begin(std::move(streams.replay), timeShift);
        if (encoding->GetState() == OutputRecording::State::Failed) Say(encoding->Error());
    }
    if (replay) replay->Started();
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
    if (!anyRunning) return Fail(firstFailed ? firstFailed->Error() : "nothing to record into");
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
    const OutputRecording* const encodings[] = {streaming.Encoding(), replay ? replay->Encoding() : nullptr};
    for (const OutputRecording* encoding : encodings) {
        if (encoding && encoding->GetState() == OutputRecording::State::Running) return encoding;
    }
    return nullptr;
}

void Recorder::Interrupt()
{
    ++interruptions;
    if (state == State::Stopping && interruptions > 1) return Abandon();
    if (state == State::Starting) {
        Fail(INTERRUPTED_EARLY);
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
    if (OutputRecording* encoding = streaming.Encoding()) encoding->Pause();
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) encoding->Pause();
    ++pauses;
    ShowProgress(false);
}

void Recorder::Resume()
{
    pauseWanted = false;
    const OutputRecording* shown = Shown();
    if (state != State::Recording || !shown || !shown->IsPaused()) return;
    for (const auto& output : outputs) output->Resume();
    if (OutputRecording* encoding = streaming.Encoding()) encoding->Resume();
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) encoding->Resume();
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

void Recorder::StopRecording()
{
    // What was paused until now; the draining that follows is no pause.
    if (timeShift) pausedAtEnd = timeShift->PausedTime();
    state = State::Stopping;
    for (const auto& output : outputs) output->Stop();
    if (OutputRecording* encoding = streaming.Encoding()) encoding->Stop();
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) encoding->Stop();
    ShowProgress(false);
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

void Recorder::Abandon()
{
    abandoned = true;
    state = State::Done;
    progressTimer.stop();
    bool nothingSaid = true;
    for (const auto& output : outputs) {
        if (output->GetState() == OutputRecording::State::Running) {
            const std::string& part = output->File().PartPath();
            Say("stopped again before " + part + " was finished: it is left as written so far");
            Write(std::cout, part + "\n");
        } else {
            FinishOutput(*output, nothingSaid);
        }
    }
    if (replay) replay->Abandon();
    done(1);
}

void Recorder::OutputEnded(OutputRecording& output)
{
    if (state == State::Done) return;
    if (output.GetState() == OutputRecording::State::Failed) {
        // It cannot be finished, but what it holds up to the failure plays: that is kept under
        // its name at once, and a file of which nothing plays is removed.
        std::string problem;
        const std::string kept = output.KeepWhatPlays(problem);
        std::string message = output.Error();
        if (!kept.empty()) {
            const long long length = KeptLength(kept);
            message += "; the recording is cut short" +
                       (length >= 0 ? " at " + SecondsText(length) : std::string()) + " in " + kept;
        }
        if (!problem.empty()) message += "; " + problem;
        if (AnyRunning()) {
            // A file that cannot be written ends alone: the others hold the same recording.
            Say(message + "; the other files go on");
        } else if (kept.empty() && std::none_of(outputs.begin(), outputs.end(), [](const auto& each) {
                       return each->GetState() == OutputRecording::State::Finished || !each->KeptPath().empty();
                   })) {
            // The only file, or the last of them all, failed: nothing is left.
            return Fail(message);
        } else {
            Say(message);
        }
    }
    if (!AnyRunning()) Finish();
}

void Recorder::StreamEncodingEnded(OutputRecording& encoding)
{
    if (state == State::Done) return;
    if (encoding.GetState() == OutputRecording::State::Failed) Say(encoding.Error() + "; the streams end");
    if (!AnyRunning()) Finish();
}

void Recorder::ReplayEncodingEnded(OutputRecording& encoding)
{
    if (state == State::Done) return;
    if (encoding.GetState() == OutputRecording::State::Failed) Say(encoding.Error() + "; the replay buffer ends");
    if (!AnyRunning()) Finish();
}

void Recorder::Say(const std::string& message)
{
    Write(std::cerr, std::string(terminal && progressShown ? "\r\033[K" : "") + "capture-record: " + message + "\n");
    progressShown = false;
}

void Recorder::DeviceFailed(const std::string& message)
{
    // Once the files are finished, a device that goes with the session is news to nobody.
    if (state == State::Done) return;
    if (state != State::Recording && state != State::Stopping) return Fail(message);
    if (SoundGoesOn(message)) return;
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
    if (soundSessions) soundSessions->Stop();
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
            output->File().Discard();
        } else if (!FinishOutput(*output, nothingSaid)) {
            allKept = false;
        }
    }
    if (!failed && !streaming.Empty()) {
        std::string summary;
        if (!streaming.Finish(summary)) allKept = false;
        Write(std::cerr, summary);
    }
    if (replay) {
        // The saves asked for before the end hold what was recorded up to then.
        replay->FinishSaves();
        if (!failed) PrintReplaySummary();
        if (replay->FailedCount() > 0) allKept = false;
    }
    done(allKept && deviceProblem.empty() && !soundLost ? 0 : 1);
}

bool Recorder::FinishOutput(OutputRecording& output, bool& nothingSaid)
{
    OutputFile& file = output.File();
    if (output.GetState() != OutputRecording::State::Finished) {
        // Its failure was said as it came, with what of it was kept (perhaps in its part).
        if (output.KeptPath().empty()) {
            file.Discard();
        } else {
            Write(std::cout, output.KeptPath() + "\n");
            PrintSummary(output, output.KeptPath());
        }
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
        Say(problem);
        if (!file.Location().empty()) {
            Write(std::cout, file.Location() + "\n");
            PrintSummary(output, file.Location());
        }
        return false;
    }
    const std::string finalPath = file.FinalPath(output.Extension());
    if (!emptyStream.empty()) Say(emptyStream);
    Write(std::cout, finalPath + "\n");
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
    if (!shown && !outputs.empty()) shown = outputs.front().get();
    if (!shown) shown = streaming.Encoding();
    if (!shown && replay) shown = replay->Encoding();
    if (!shown) return;
    RecordingFigures figures = shown->Figures(false);
    figures.pauses = pauses;
    figures.paused = PausedSoFar();
    figures.pausedNow = state == State::Recording && shown->IsPaused();
    figures.finishing = state == State::Stopping;
    // Every file together: what the recording costs the disk.
    figures.bytes = 0;
    for (const auto& output : outputs) {
        if (output->GetState() != OutputRecording::State::Failed) figures.bytes += output->BytesSoFar();
    }
    // Without a file, what the encoding shown makes.
    if (outputs.empty()) figures.bytes = shown->BytesSoFar();
    streaming.Tick();
    if (terminal && InBackground(STDERR_FILENO)) {
        progressShown = false;
        return;
    }
    const std::string line = ProgressLine(figures) + streaming.ProgressText() + (replay ? replay->ProgressText() : "");
    if (terminal) {
        Write(std::cerr, "\r" + line + "\033[K" + (last ? "\n" : ""));
    } else {
        // Each line stays: the last is news only when it has got further than the one
        // before (the summary that follows gives the finished file's size).
        if (!last || line.compare(0, TIME_FIELD, lastLine, 0, TIME_FIELD) != 0) Write(std::cerr, line + "\n");
        lastLine = line;
    }
    progressShown = !last;
}

void Recorder::PrintReplaySummary() const
{
    // The buffer's own encoding, when it had one, as a file's summary is given.
    const OutputRecording* encoding = replay->Encoding();
    if (encoding && encoding->GetState() == OutputRecording::State::Finished) {
        RecordingFigures figures = encoding->Figures(true);
        figures.pauses = pauses;
        figures.paused = PausedSoFar();
        figures.bytes = encoding->BytesSoFar();
        Write(std::cerr, SummaryText(figures, "the replay buffer"));
    }
    Write(std::cerr, replay->Summary());
}

void Recorder::PrintSummary(const OutputRecording& output, const std::string& path) const
{
    RecordingFigures figures = output.Figures(true);
    figures.pauses = pauses;
    figures.paused = PausedSoFar();
    figures.bytes = FileSize(path);
    // What a player will say; what was recorded when the file cannot be read back or has no
    // length of its own, but for a file cut short, of which only its frames know.
    const long long length = path == output.KeptPath() ? KeptLength(path) : MediaLength(path);
    figures.length = length >= 0 ? length : std::max(output.LengthWritten(), figures.length);
    Write(std::cerr, SummaryText(figures, path));
}

void Recorder::MakeSoundSessions(const std::vector<boost::intrusive_ptr<Grabix::ICaptureDevice>>& devices)
{
    SoundSessions::Reports reports;
    reports.started = [this](size_t index, const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& provider) {
        // On the session's reporting thread, as for the main session: its frames flow once this returns.
        std::vector<boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>>> streams;
        std::string problem;
        for (const auto& output : outputs) streams.push_back(output->ConnectSource(index, provider, line, problem));
        // Then the encodings beside the files, in this order: the streams', the replay buffer's.
        for (OutputRecording* encoding : EncodingsBeside()) streams.push_back(encoding->ConnectSource(index, provider, line, problem));
        Post([this, index, streams = std::move(streams), problem] {
            if (state != State::Starting) return;
            if (!problem.empty()) return Fail(problem);
            moreStreams.emplace_back(index, streams);
            BeginWhenAllStarted();
        });
    };
    reports.failed = [this](size_t, const std::string& text) { Post([this, text] { DeviceFailed(text); }); };
    soundSessions = std::make_unique<SoundSessions>(registry, backEnd, std::move(reports));
    for (size_t i = 0; i < devices.size(); ++i) soundSessions->Add(i + 1, devices[i]);
}

void Recorder::BeginWhenAllStarted()
{
    if (!mainStreams || moreStreams.size() < (soundSessions ? soundSessions->Count() : 0)) return;
    Connected streams = std::move(*mainStreams);
    mainStreams.reset();
    std::sort(moreStreams.begin(), moreStreams.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, perOutput] : moreStreams) {
        for (size_t i = 0; i < streams.outputs.size() && i < perOutput.size(); ++i) {
            streams.outputs[i].moreAudio.push_back(perOutput[i]);
        }
        size_t next = streams.outputs.size();
        if (streaming.Encoding() && next < perOutput.size()) streams.streaming.moreAudio.push_back(perOutput[next++]);
        if (replay && replay->Encoding() && next < perOutput.size()) streams.replay.moreAudio.push_back(perOutput[next++]);
    }
    moreStreams.clear();
    line->Release();
    BeginRecording(std::move(streams));
}

std::vector<OutputRecording*> Recorder::EncodingsBeside()
{
    std::vector<OutputRecording*> encodings;
    if (OutputRecording* encoding = streaming.Encoding()) encodings.push_back(encoding);
    if (OutputRecording* encoding = replay ? replay->Encoding() : nullptr) encodings.push_back(encoding);
    return encodings;
}

bool Recorder::SoundGoesOn(const std::string& message)
{
    if (options.audioSources.size() < 2 || state != State::Recording) return false;
    // The device's capture has ended (its splitter stopped before the failure was reported):
    // the recording goes on while it has pictures to record, if any, and some sound.
    bool goesOn = false;
    for (const auto& output : outputs) {
        if (output->GetState() != OutputRecording::State::Running) continue;
        SoundSources& sound = output->Sound();
        for (size_t i = 0; i < options.audioSources.size(); ++i) {
            if (sound.IsEnded(i)) sound.MarkLost(i);
        }
        goesOn = goesOn || (!output->VideoEnded() && !sound.AllEnded());
    }
    if (!goesOn) return false;
    soundLost = true;
    Say(message + "; the recording goes on with the other sound");
    return true;
}

}  // namespace Quolin::Host
