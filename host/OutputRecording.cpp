/*
 * Runs one encoder over the capture streams of one output and keeps its state and figures until
 * the end. Connect wraps the providers' streams, Begin hands them to the encoder, and the
 * encoder's callbacks go through post to the main thread, where Ended settles the result. The
 * state decides what each call may do: Stop, Pause and Resume act only while Running, and Ended
 * accepts a report only then. Release takes a last copy of the figures before the streams go, so
 * Figures still answers afterwards.
 */
#include "host/OutputRecording.h"

#include <cstdio>
#include <filesystem>
#include <type_traits>

#include "CaptureUtil/Encoder/Encoder.h"
#include "host/RunTogether.h"
#include "hostsupport/ErrorText.h"

namespace Quolin::Host {

namespace {

template <class T>
StreamFigures FiguresOf(const boost::intrusive_ptr<RecordedStream<T>>& stream)
{
    StreamFigures figures;
    // A missing stream gives default figures with present left unset, which tells it from a stream
    // that recorded nothing.
    if (!stream) return figures;
    figures.present = true;
    figures.frames = stream->Frames();
    figures.skipped = stream->Skipped();
    figures.fillers = stream->Fillers();
    figures.filled = stream->Filled();
    figures.recorded = stream->Recorded();
    figures.repeated = stream->Repeated();
    // The branch not taken is discarded for that T, so a video stream needs no Samples and an
    // audio stream no FrameRate.
    if constexpr (std::is_same_v<T, Proc::IStreamVideo>) {
        figures.rate = stream->FrameRate();
    } else {
        figures.samples = stream->Samples();
        figures.sampleRate = stream->SampleRate();
    }
    return figures;
}

// Microseconds to seconds with two decimals: 1500000 gives "1.50 s".
std::string SecondsText(long long us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    return text;
}

}  // namespace

OutputRecording::OutputRecording(OutputFile file, bool withVideo, const Options& options, Poster post,
                                 std::function<void(OutputRecording&)> ended)
    : file(std::move(file)),
      withVideo(withVideo),
      options(options),
      post(std::move(post)),
      ended(std::move(ended)),
      sound(options)
{
}

// file stays empty here, so Begin passes a null output with ownChoice, and BytesSoFar has only the
// encoder's reports to go by.
OutputRecording::OutputRecording(bool withVideo, const Options& options, Poster post,
                                 std::function<void(OutputRecording&)> ended, Grabix::OutputChoice choice)
    : withVideo(withVideo),
      options(options),
      post(std::move(post)),
      ended(std::move(ended)),
      sound(options),
      ownChoice(std::move(choice))
{
}

void OutputRecording::SetPacketOutputs(std::vector<boost::intrusive_ptr<Proc::IPacketOutput>> outputs)
{
    packetOutputs = std::move(outputs);
}

OutputRecording::~OutputRecording()
{
    // encoder is null when Begin never ran or Release has already dropped it.
    if (encoder) encoder->Stop();
}

template <class T>
boost::intrusive_ptr<RecordedStream<T>> OutputRecording::ConnectOne(
    const boost::intrusive_ptr<Grabix::IStreamProvider<T>>& provider, const std::string& kind,
    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, LevelMeter* meter, std::string& problem)
{
    if (!provider) {
        problem = "the capture session offers no " + kind;
        return nullptr;
    }
    // The wrapper comes first because the capture stream is created with its skip counter.
    auto recorded = RecordedStream<T>::Create(options.duration, meter);
    auto capture = provider->CreateStream(kind, recorded->SkipCounter());
    if (!capture) {
        problem = "the capture session gives no " + kind + " stream";
        return nullptr;
    }
    capture->SetTimeShift(timeShift);
    recorded->SetSource(capture, timeShift);
    return recorded;
}

OutputRecording::Streams OutputRecording::Connect(
    const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
    const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video,
    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift)
{
    Streams streams;
    if (options.WantsAudio()) {
        // In a mix the first source has a meter of its own, and level is left for the mixed sound
        // that Begin makes; otherwise level measures this stream directly.
        streams.audio = ConnectOne(audio, "audio", timeShift, options.MixesAudio() ? sound.Meter(0) : &level, streams.problem);
        // Returning here keeps the audio's problem text from being overwritten by the video's.
        if (!streams.audio) return streams;
    }
    if (withVideo) streams.video = ConnectOne(video, "video", timeShift, nullptr, streams.problem);
    return streams;
}

boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> OutputRecording::ConnectSource(
    size_t index, const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& provider,
    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, std::string& problem)
{
    // Names count from 1: index 1 becomes "audio 2", with meter 1.
    return ConnectOne(provider, "audio " + std::to_string(index + 1), timeShift, sound.Meter(index), problem);
}

void OutputRecording::Begin(Streams streams, const boost::intrusive_ptr<Grabix::TimeShift>& timeShift)
{
    audioStream = std::move(streams.audio);
    videoStream = std::move(streams.video);
    std::vector<boost::intrusive_ptr<Proc::IStreamAudio>> tracks;
    if (audioStream && options.MixesAudio()) {
        std::vector<boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>>> sources{audioStream};
        sources.insert(sources.end(), streams.moreAudio.begin(), streams.moreAudio.end());
        for (const auto& track : sound.MakeTracks(std::move(sources), &level)) tracks.push_back(track);
        // From here audioStream is the first track made from the sources, no longer the first
        // source, so Frames and Figures read the track.
        audioStream = boost::static_pointer_cast<RecordedStream<Proc::IStreamAudio>>(tracks.front());
    }
    encoder = Grabix::Encoder::Create(this);
    encoder->SetTimeShift(timeShift);
    try {
        encoder->SetPacketOutputs(packetOutputs);
        const auto output = file ? file->Output() : nullptr;
        const auto choice = file ? file->Choice() : ownChoice;
        // tracks is empty without a mix and may hold a single track with one; both cases take the
        // plain start with audioStream.
        if (tracks.size() > 1) {
            encoder->StartTracksOn(extension, tracks, videoStream, output, choice);
        } else {
            encoder->StartOn(extension, audioStream, videoStream, output, choice);
        }
    } catch (const std::exception& exception) {
        state = State::Failed;
        error = exception.what();
        // Ended does not run for a failed start, so the streams are let go here.
        Release();
        return;
    }
    // Reports posted while the encoder was starting run later on this same thread, and so find the
    // state already Running.
    state = State::Running;
}

void OutputRecording::Stop()
{
    // The state stays Running until the encoder's last report reaches Ended.
    if (state == State::Running) encoder->RequestStop();
}

void OutputRecording::Pause()
{
    if (state == State::Running && !encoder->IsPaused()) encoder->Pause();
}

void OutputRecording::Resume()
{
    if (state == State::Running && encoder->IsPaused()) encoder->Resume();
}

bool OutputRecording::IsPaused() const
{
    return state == State::Running && encoder->IsPaused();
}

void OutputRecording::OnError(std::exception_ptr failure)
{
    // The text is made on the encoder's thread, so only a string crosses over.
    post([this, text = HostSupport::ErrorText(failure)] { Ended(State::Failed, text); });
}

void OutputRecording::OnProgress(long long duration, long long bytes)
{
    post([this, duration, bytes] {
        // Keeping the larger value means a smaller report never turns the figures back.
        bytesWritten = std::max(bytesWritten, bytes);
        lengthWritten = std::max(lengthWritten, duration);
    });
}

void OutputRecording::OnFinished()
{
    post([this] { Ended(State::Finished, ""); });
}

void OutputRecording::Ended(State how, const std::string& text)
{
    // Only the first ending counts: after a failure, a later finish report is dropped and ended is
    // not called again.
    if (state != State::Running) return;
    state = how;
    error = text;
    // Released before the callback, so ended sees the stored figures. A finished output keeps its
    // streams until Release is called.
    if (how == State::Failed) Release();
    ended(*this);
}

std::string OutputRecording::KeepWhatPlays(std::string& problem)
{
    keptPath = file ? file->KeepWhatPlays(extension, problem) : "";
    return keptPath;
}

void OutputRecording::Release()
{
    // The processor's threads are joined first; then the capture streams leave their
    // splitters, which no longer hold frames for a file that takes none.
    encoder.reset();
    // Order matters: the encoder is gone, the streams are still there, and released is not yet
    // set, or Figures would return the still unfilled copy. A second Release keeps the first copy.
    if (!released) figuresAtRelease = Figures(true);
    released = true;
    RunTogether({[this] { audioStream.reset(); }, [this] { videoStream.reset(); }, [this] { sound.Release(); }});
}

long long OutputRecording::Frames() const
{
    return (audioStream ? audioStream->Frames() : 0) + (videoStream ? videoStream->Frames() : 0) + sound.MoreFrames();
}

// A stream is empty when all its frames are fillers: 5 frames with 5 fillers, or 0 with 0, but not
// 5 with 4. An absent stream is not reported, and the video is looked at first.
std::string OutputRecording::EmptyStream() const
{
    // Fillers are made up, not recorded.
    auto empty = [](const auto& stream) { return stream && stream->Frames() == stream->Fillers(); };
    const std::string length = SecondsText(options.duration);
    if (empty(videoStream)) {
        return "the video (" + options.video + ") recorded nothing in " + length + "; the file keeps the audio";
    }
    if (options.MixesAudio()) return sound.EmptySources(length);
    if (empty(audioStream)) {
        return "the audio (" + options.audio + ") recorded nothing in " + length + "; the file keeps the video";
    }
    return "";
}

RecordingFigures OutputRecording::Figures(bool wholeRecording) const
{
    if (released) return figuresAtRelease;
    RecordingFigures figures;
    figures.video = FiguresOf(videoStream);
    figures.audio = FiguresOf(audioStream);
    // The peak covers the whole recording or just its last second, as the caller asks.
    figures.audioPeak = wholeRecording ? level.Peak() : level.PeakOfLastSecond();
    if (options.MixesAudio()) sound.AddFigures(figures, wholeRecording);
    // The longer stream sets the length: 9800000 us of video and 10000000 us of audio give
    // 10000000.
    figures.length = std::max(figures.video.recorded, figures.audio.recorded);
    return figures;
}

long long OutputRecording::BytesSoFar() const
{
    if (!file) return bytesWritten;
    std::error_code failure;
    // With the error code a file that cannot be measured does not throw; its size counts as 0 and
    // the reported bytes stand.
    const auto size = std::filesystem::file_size(file->PartPath(), failure);
    return std::max(bytesWritten, failure ? 0LL : static_cast<long long>(size));
}

}  // namespace Quolin::Host
