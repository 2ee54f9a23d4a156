#pragma once
// OutputRecording: one file of a recording. It holds the file (OutputFile), its own capture
// streams from the session's providers (through RecordedStreams, on the recording's one time
// line), the Encoder that writes them, and what the encoder has reported. The Recorder makes
// one per --output and drives them together: they start, pause and stop as one, and each one
// ends on its own, so that an output whose disk is full fails alone while the others finish.
//
//   OutputRecording out(OutputFile::Named("b.mp3", "", false), false, options, post, ended);
//   auto streams = out.Connect(audioProvider, nullptr, timeShift);   // reporting thread
//   out.Begin(std::move(streams), timeShift);   // main thread: the encoder runs
//   ...                                         // ended(out) once it finished or failed
//   out.File().Commit(out.Extension(), problem);
//
// An output for sound alone (an audio-only container) takes the audio and no pictures, as a
// recording of one output does. Its figures (frames, fillers, skips, level, bytes) are its
// own, for the summary. Its encoder may also feed packet outputs beside the file (streams:
// SetPacketOutputs); an output made without a file feeds them alone. With several sound
// sources (or one with a gain or offset) the sound goes through SoundSources: each source's
// capture stream comes from a session of its own (ConnectSource), and the file gets their mix,
// or a track each.
//
// Threads: the main thread (the host's Qt event loop) does everything, except Connect and
// ConnectSource, which run on the sessions' reporting threads and touch nothing of the object
// but what is fixed at construction. The encoder's reports arrive on its thread and are posted to the
// main thread; ended is called there, once.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "host/LevelMeter.h"
#include "host/Options.h"
#include "host/OutputFile.h"
#include "host/ProgressText.h"
#include "host/RecordedStream.h"
#include "host/SoundSources.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IEncoder.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::Host {

class OutputRecording final : private Proc::IProcessingEvents {
public:
    // Runs a call on the main thread, later.
    using Poster = std::function<void(std::function<void()>)>;

    // What Connect makes for Begin.
    struct Streams {
        boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> audio;
        boost::intrusive_ptr<RecordedStream<Proc::IStreamVideo>> video;
        // The sound sources after the first (--audio given again), from their own sessions
        // (ConnectSource), in order.
        std::vector<boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>>> moreAudio;
        std::string problem;  // empty when every stream asked for is there
    };

    enum class State { Waiting, Running, Finished, Failed };

    // withVideo: this output takes the pictures (its container holds video). options must
    // outlive the object; ended is called on the main thread once the output has ended.
    OutputRecording(OutputFile file, bool withVideo, const Options& options, Poster post,
                    std::function<void(OutputRecording&)> ended);
    // An output without a file, for the packet outputs alone, in the container and codecs
    // that choice leads to (the encoder's choice by default).
    OutputRecording(bool withVideo, const Options& options, Poster post, std::function<void(OutputRecording&)> ended,
                    Grabix::OutputChoice choice = {});
    // Stops the encoder: no report of it comes after.
    ~OutputRecording() override;
    OutputRecording(const OutputRecording&) = delete;
    OutputRecording& operator=(const OutputRecording&) = delete;

    // Only for an output with a file.
    OutputFile& File() { return *file; }
    const OutputFile& File() const { return *file; }
    // Outputs of the encoded packets beside the file, for Begin. Main thread, before Begin.
    void SetPacketOutputs(std::vector<boost::intrusive_ptr<Proc::IPacketOutput>> outputs);
    // One more of them (a replay buffer's ring, say); the same.
    void AddPacketOutput(const boost::intrusive_ptr<Proc::IPacketOutput>& output) { packetOutputs.push_back(output); }
    bool TakesVideo() const { return withVideo; }

    // This output's capture streams of the providers, on timeShift. Any thread (the
    // session's reporting thread): the streams must be made before its report returns.
    Streams Connect(const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                    const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video,
                    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift);
    // The capture stream of sound source index (1 or more) of provider, the audio of its own
    // session, on timeShift; null with problem set when there is none. Any thread, as Connect.
    boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> ConnectSource(
        size_t index, const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& provider,
        const boost::intrusive_ptr<Grabix::TimeShift>& timeShift, std::string& problem);
    // Starts the encoder on streams into the file (the sound sources mixed into one track, or
    // one track each); Failed with Error() when it cannot (ended
    // is not called then: the caller sees it at once).
    void Begin(Streams streams, const boost::intrusive_ptr<Grabix::TimeShift>& timeShift);
    // Asks the encoder to finish the file and returns at once; ended follows. Nothing when it
    // is not running.
    void Stop();
    // Lets go of the encoder, then of the capture streams, the two at once (each pauses as it
    // leaves its splitter); the figures stay as they were. Main thread: for an output that failed,
    // so that the splitters hold no frames for it, and for every output at the end.
    void Release();
    // The recording's line, through the encoder: every output shares it.
    void Pause();
    void Resume();
    bool IsPaused() const;

    State GetState() const { return state; }
    // With several sound sources (or one with a gain or offset): each one's streams and figures.
    SoundSources& Sound() { return sound; }
    // The video's capture has ended (its device went away); false without video.
    bool VideoEnded() const { return videoStream && videoStream->IsTerminated(); }
    // Why the output failed; empty unless Failed. A failed output holds no stream any more.
    const std::string& Error() const { return error; }
    // For an output that failed: keeps what of its file plays (OutputFile::KeepWhatPlays).
    // Where the recording is kept, or empty when nothing of it plays; problem says why it is
    // not where it should be.
    std::string KeepWhatPlays(std::string& problem);
    // Where KeepWhatPlays kept the recording; empty before, or when nothing was kept.
    const std::string& KeptPath() const { return keptPath; }
    // The container the encoder chose, once it runs.
    const std::string& Extension() const { return extension; }
    // Frames passed to the encoder, fillers included.
    long long Frames() const;
    // The stream that was asked for and recorded nothing, in words; empty when none.
    std::string EmptyStream() const;
    // The figures of the streams and the file so far (the time paused is the recorder's);
    // once released, those it had then.
    RecordingFigures Figures(bool wholeRecording) const;
    // Bytes the encoder reported, or the part's size when larger.
    long long BytesSoFar() const;
    // us of media the encoder reported written.
    long long LengthWritten() const { return lengthWritten; }

private:
    // IProcessingEvents: the encoder's thread.
    void OnError(std::exception_ptr error) override;
    void OnStarted() override {}
    void OnProgress(long long duration, long long bytes) override;
    void OnStreamEnded(int, long long) override {}
    void OnStopping() override {}
    void OnFinished() override;

    // Main thread: the encoder's last report.
    void Ended(State how, const std::string& text);
    template <class T>
    boost::intrusive_ptr<RecordedStream<T>> ConnectOne(const boost::intrusive_ptr<Grabix::IStreamProvider<T>>& provider,
                                                       const std::string& kind,
                                                       const boost::intrusive_ptr<Grabix::TimeShift>& timeShift,
                                                       LevelMeter* meter, std::string& problem);

    std::optional<OutputFile> file;
    const bool withVideo;
    const Options& options;
    const Poster post;
    const std::function<void(OutputRecording&)> ended;

    State state = State::Waiting;
    std::string error;
    std::string keptPath;
    std::string extension;
    long long bytesWritten = 0;   // from the encoder's progress reports
    long long lengthWritten = 0;  // us, from the same
    LevelMeter level;             // the sound this output passed on; outlives audioStream
    SoundSources sound;           // the sources of a mix, or of several tracks
    boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> audioStream;
    boost::intrusive_ptr<RecordedStream<Proc::IStreamVideo>> videoStream;
    boost::intrusive_ptr<Grabix::IEncoder> encoder;
    bool released = false;
    RecordingFigures figuresAtRelease;  // of the whole recording
    std::vector<boost::intrusive_ptr<Proc::IPacketOutput>> packetOutputs;
    const Grabix::OutputChoice ownChoice;  // without a file: what the encoder is to write
};

}  // namespace Quolin::Host
