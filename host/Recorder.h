#pragma once
// Recorder: one recording, from the devices to the finished file.
//
//   Recorder recorder(options, registry, backEnd, [](int code) { QCoreApplication::exit(code); });
//   recorder.Start();        // throws UsageError (unknown device, mode not offered, a file
//                            // of the final name exists), std::runtime_error (PATH.part)
//   app.exec();              // ... the progress line; done(0) with the file renamed
//   recorder.Interrupt();    // Ctrl-C: finish the file early
//   recorder.TogglePause();  // the space bar: pause, or resume
//
// In order: the devices are looked up and their modes checked (a look-up may wait on a
// daemon, a desktop portal that does not answer: a stop meanwhile ends the process at once,
// SignalWatch::EndAtOnce, as nothing is written yet); each output's final names
// are checked free and its PATH.part is made, exclusively (OutputFile); a composite session
// is made through the registry and started; when it reports started, each output
// (OutputRecording) takes one capture stream per provider it holds, through a
// RecordedStream, all on one shared time line, and its own Encoder writes its PATH.part in
// the container the output asks for, or the one the encoder chooses. An output for sound
// alone among others takes the audio alone.
// What the recorder learns of the back end comes through the interfaces: a device's default
// mode (ICaptureDevice), a failing session's words (ICaptureSessionObservable::GetErrorText),
// which frames are fillers (IData::IsFiller).
// The recording ends when the streams reach the length asked for, or on Interrupt; the
// encoders finish the files, the session is stopped, and each PATH.part gets its final
// name, printed on stdout (one a line, in the order of the outputs), followed by a summary
// of each file on stderr.
//
// Pause and Resume pause the encoder, which takes the shared time line along: the paused
// stretch is left out of the file, and the length asked for counts recorded time only. The
// progress line says "paused" meanwhile, the summary how long the recording was paused. A
// pause asked for before the recording begins takes effect as it begins; stopping while
// paused ends the file at the pause.
//
// What was recorded is kept whenever the file itself is sound:
//   - a device that fails or goes away while recording ends the recording as Interrupt
//     does; the file is kept and named, and the exit code is 1;
//   - a stream that recorded nothing (a device that gave no frame before the end) is a
//     failure too, exit code 1, with what the other stream recorded kept;
//   - a final name taken meanwhile leaves the recording in PATH.part, exit code 1;
//   - a file whose writing fails half-way (a full disk, a file size limit) keeps what of it
//     plays (PlayableCut) under its name, and a line says where it was cut short; exit
//     code 1.
// With several outputs, each ends on its own: one whose file cannot be written on (its disk
// is full) is said at once, what of it plays kept at once, and the others go on; the
// recording then gives exit code 1 with every file kept named. Pauses, the length, a device
// that goes away and an interruption concern every output alike.
// A file of which nothing plays, a failure before the recording began, or an interruption
// before any frame was recorded leaves no file and gives exit code 1. Every failure is said
// in one line on stderr. The file is OutputFile's alone: the encoder writes PATH.part
// through the descriptor it was claimed with, and the recorder renames or removes it.
//
// Streams (--output srt://..., rtmp://...) go beside the files (Streaming): fed by a file's
// encoder or by one of their own, they never hold up or fail a file, and what they went
// through is said as it comes and in a summary of each.
//
// With --replay a replay buffer (ReplayBuffer) keeps the last seconds of the capture, fed like
// the streams: by a file's encoder that writes what the buffer would (Matroska in the same
// codecs), or the streams' own encoding, so that the capture is encoded once, else by an
// encoding of its own without a file; a pause pauses it too. SaveReplay saves them. The
// summary says what it held; a replay that could not be saved gives exit code 1 at the end.
//
// Threads: everything runs on the host's main thread (a Qt event loop); reports of the
// session's and the encoder's threads are posted to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "host/Options.h"
#include "host/OutputFile.h"
#include "host/OutputRecording.h"
#include "host/ReplayBuffer.h"
#include "host/SoundSessions.h"
#include "host/Streaming.h"
#include "hostsupport/Registry.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IDeviceListener.h"
#include "interfaces/IEncoder.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::Host {

class Recorder final : private Grabix::ICaptureSessionObserver, private Grabix::IDeviceListenerObserver {
public:
    Recorder(const Options& options, HostSupport::Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd,
             std::function<void(int exitCode)> done);
    ~Recorder() override;

    // What the recorder says when stopped before the recording began.
    static constexpr const char* INTERRUPTED_EARLY = "interrupted before the recording began";

    void Start();
    // Ends the recording early, keeping what was recorded; before Start, Start then starts
    // nothing and the recording fails. Asked again while the files are being finished (their
    // disk may be slow, or not answer at all): the recording ends at once, abandoned.
    void Interrupt();
    // Ended by a second Interrupt: the files that were finished have their names, the others
    // are left as written so far, in their parts, and done(1) has been called. The encoders'
    // threads may still wait on the disk: the process is to end without waiting for them,
    // which the recorder's destructor would do.
    bool Abandoned() const { return abandoned; }
    // Pause does nothing when paused, Resume nothing when not.
    void Pause();
    void Resume();
    void TogglePause();
    // Saves the replay buffer's last seconds up to now; nothing without --replay.
    void SaveReplay();

private:
    enum class State { Idle, Starting, Recording, Stopping, Done };

    // ICaptureSessionObserver: back-end threads.
    void OnStarted(const Grabix::ICaptureSessionObservable* session,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video) override;
    void OnError(const Grabix::ICaptureSessionObservable* session, ErrorType error) override;
    void OnStopped(const Grabix::ICaptureSessionObservable* session) override;
    // IDeviceListenerObserver: main thread.
    void OnDeviceChanged(const std::string& deviceId) override;

    // Main thread.
    void Post(std::function<void()> call);
    boost::intrusive_ptr<Grabix::ICaptureDevice> Resolve(const std::string& id, Grabix::DeviceKind kind) const;
    void CheckMode(const Grabix::ICaptureDevice& device) const;
    // Throws UsageError when two outputs could end as the same file.
    void CheckDistinct() const;
    // The streams of every output, one element each, or why there are none.
    struct Connected {
        std::vector<OutputRecording::Streams> outputs;
        OutputRecording::Streams streaming;  // for the streams' own encoding
        OutputRecording::Streams replay;     // for the replay buffer's own encoding
        boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the line all are on
    };
    void BeginRecording(Connected streams);
    // Asks every encoder at once to finish its file; each output then ends. The progress line
    // says "finishing" meanwhile.
    void StopRecording();
    // The second Interrupt: see Abandoned.
    void Abandon();
    // An output's encoder has finished or failed (main thread).
    void OutputEnded(OutputRecording& output);
    // The streams' own encoder has finished or failed (main thread).
    void StreamEncodingEnded(OutputRecording& encoding);
    // The replay buffer's own encoder has finished or failed (main thread).
    void ReplayEncodingEnded(OutputRecording& encoding);
    // A device that failed: while recording, the files are finished with what they have.
    void DeviceFailed(const std::string& message);

    // Several sound sources (--audio given again): each further one has a session of its own
    // (soundSessions), and the recording begins once every session has started. A source whose
    // device goes away leaves the recording going with the others (its part is silence), said
    // in a line and in the summary; exit code 1 at the end.
    void MakeSoundSessions(const std::vector<boost::intrusive_ptr<Grabix::ICaptureDevice>>& devices);
    // Main thread: a session's streams are made; the recording begins once all are.
    void BeginWhenAllStarted();
    // Main thread: true when the failure of message left the recording with sound and pictures
    // to record, so that it goes on.
    bool SoundGoesOn(const std::string& message);
    // The encodings that run beside the files' (the streams', the replay buffer's), in that order.
    std::vector<OutputRecording*> EncodingsBeside();
    // A failure that leaves no file.
    void Fail(const std::string& message);
    // The end: every output has ended, or none began.
    void Finish();
    // One output at the end: its file (or what of it was kept) named and its summary
    // printed, or removed; false
    // when it failed.
    bool FinishOutput(OutputRecording& output, bool& nothingSaid);
    // One line on stderr, after the progress line is cleared.
    void Say(const std::string& message);
    // The output the progress line shows: the first that runs; null when none does.
    const OutputRecording* Shown() const;
    bool AnyRunning() const;
    void ShowProgress(bool last);
    void PrintSummary(const OutputRecording& output, const std::string& path) const;
    // What the replay buffer held and saved, and its own encoding's figures.
    void PrintReplaySummary() const;
    long long PausedSoFar() const;

    const Options options;
    HostSupport::Registry& registry;
    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd;
    const std::function<void(int)> done;
    const bool terminal;

    QObject context;  // posted calls die with it
    QTimer progressTimer;
    State state = State::Idle;
    bool failed = false;        // said why no file is left
    int interruptions = 0;      // Interrupt calls, also before Start
    bool abandoned = false;
    std::string deviceProblem;  // what a device said that failed while recording
    bool progressShown = false;
    std::string lastLine;       // the progress line printed last, off a terminal
    bool pauseWanted = false;      // before the encoders run: pause them once they do
    int pauses = 0;                // pauses begun
    long long pausedAtEnd = -1;    // us paused, taken as the recording stopped; -1 before

    boost::intrusive_ptr<Grabix::ICaptureSession> session;
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the recording's line, once it begins
    // The line made before the sessions start; their reporting threads put the streams on it.
    boost::intrusive_ptr<Grabix::TimeShift> line;
    std::unique_ptr<SoundSessions> soundSessions;  // of the sound sources after the first
    std::optional<Connected> mainStreams;          // the main session's, until all have started
    // Those of the sessions of soundSessions, by source: its stream for each output.
    std::vector<std::pair<size_t, std::vector<boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>>>>> moreStreams;
    bool soundLost = false;  // a source's device went away and the recording went on
    // One per --output file, in their order; after context, so that they go before it.
    std::vector<std::unique_ptr<OutputRecording>> outputs;
    // The --output streams, beside the files; after context too, as their reports are posted.
    Streaming streaming;
    // After context as well: its saves post to it, and are done once it goes. Null without
    // --replay.
    std::unique_ptr<ReplayBuffer> replay;
};

}  // namespace Quolin::Host
