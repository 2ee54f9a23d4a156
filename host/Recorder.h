#pragma once
// Recorder: one recording, from the devices to the finished file.
//
//   Recorder recorder(options, registry, backEnd, [](int code) { QCoreApplication::exit(code); });
//   recorder.Start();        // throws UsageError (unknown device, mode not offered, a file
//                            // of the final name exists), std::runtime_error (PATH.part)
//   app.exec();              // ... the progress line; done(0) with the file renamed
//   recorder.Interrupt();    // Ctrl-C: finish the file early
//   recorder.TogglePause();  // the space bar: pause, or resume
//   recorder.SaveReplay();   // s: the last --replay seconds into a new file
//
// In order: the devices are looked up and their modes checked; each output's final names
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
//   - a final name taken meanwhile leaves the recording in PATH.part, exit code 1.
// With several outputs, each ends on its own: one whose file cannot be written (its disk is
// full) is said at once, its part removed, and the others go on; the recording then gives
// exit code 1 with the others' files kept and named. Pauses, the length, a device that goes
// away and an interruption concern every output alike.
// A file that cannot be written, a failure before the recording began, or an interruption
// before any frame was recorded leaves no file and gives exit code 1. Every failure is said
// in one line on stderr. The file is OutputFile's alone: the encoder writes PATH.part
// through the descriptor it was claimed with, and the recorder renames or removes it.
//
// With --replay a replay buffer (ReplayBuffer) keeps the last seconds of the capture; SaveReplay
// saves them. A file that holds what the buffer would (Matroska in the same codecs) fills it
// with its own packets, encoded once for both; otherwise an output of the buffer's own that
// writes no file encodes for it, one more consumer of the capture on the same line. Either way
// a pause pauses it too. The summary says what it held; a replay that could not be saved gives
// exit code 1 at the end.
//
// Threads: everything runs on the host's main thread (a Qt event loop); reports of the
// session's and the encoder's threads are posted to it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "host/Options.h"
#include "host/OutputFile.h"
#include "host/OutputRecording.h"
#include "host/Registry.h"
#include "host/ReplayBuffer.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IDeviceListener.h"
#include "interfaces/IEncoder.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::Host {

class Recorder final : private Grabix::ICaptureSessionObserver, private Grabix::IDeviceListenerObserver {
public:
    Recorder(const Options& options, Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd,
             std::function<void(int exitCode)> done);
    ~Recorder() override;

    void Start();
    // Ends the recording early, keeping what was recorded.
    void Interrupt();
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
        boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the line all are on
        int replayFrom = -1;  // the output whose packets fill the replay buffer; -1: its own
    };
    // The output whose file holds what the replay buffer's own encoding would make (the same
    // container and codecs), so that the buffer can keep that file's packets instead of
    // encoding the capture once more; -1 when none does. Any thread.
    int ReplaySource(const std::vector<OutputRecording::Streams>& connected) const;
    void BeginRecording(Connected streams);
    // Stops every encoder, each of which finishes its file; each output then ends.
    void StopRecording();
    // An output's encoder has finished or failed (main thread).
    void OutputEnded(OutputRecording& output);
    // A device that failed: while recording, the files are finished with what they have.
    void DeviceFailed(const std::string& message);
    // A failure that leaves no file.
    void Fail(const std::string& message);
    // The end: every output has ended, or none began.
    void Finish();
    // One output at the end: its file named and its summary printed, or removed; false
    // when it failed.
    bool FinishOutput(OutputRecording& output, bool& nothingSaid);
    // One line on stderr, after the progress line is cleared.
    void Say(const std::string& message);
    // The output the progress line shows: the first that runs; null when none does.
    const OutputRecording* Shown() const;
    bool AnyRunning() const;
    void ShowProgress(bool last);
    void PrintSummary(const OutputRecording& output, const std::string& path) const;
    void PrintReplaySummary() const;
    long long PausedSoFar() const;

    const Options options;
    Registry& registry;
    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd;
    const std::function<void(int)> done;
    const bool terminal;

    QObject context;  // posted calls die with it
    QTimer progressTimer;
    State state = State::Idle;
    bool failed = false;        // said why no file is left
    std::string deviceProblem;  // what a device said that failed while recording
    bool progressShown = false;
    bool pauseWanted = false;      // before the encoders run: pause them once they do
    int pauses = 0;                // pauses begun
    long long pausedAtEnd = -1;    // us paused, taken as the recording stopped; -1 before

    boost::intrusive_ptr<Grabix::ICaptureSession> session;
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the recording's line, once it begins
    // After context, so that its saves are done before the context goes: they post to it.
    std::unique_ptr<ReplayBuffer> replay;  // null without --replay
    // One per --output, in their order, then the replay buffer's own; after context, so that
    // they go before it.
    std::vector<std::unique_ptr<OutputRecording>> outputs;
};

}  // namespace Quolin::Host
