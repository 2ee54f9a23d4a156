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
// In order: the devices are looked up and their modes checked; the output's final names
// are checked free and PATH.part is made, exclusively (OutputFile); a composite session is
// made through the registry and started; when it reports started, one capture stream per
// provider goes, through a RecordedStream and on one shared time line, to the Encoder,
// writing PATH.part in the container the output asks for, or the one the encoder chooses.
// What the recorder learns of the back end comes through the interfaces: a device's default
// mode (ICaptureDevice), a failing session's words (ICaptureSessionObservable::GetErrorText),
// which frames are fillers (IData::IsFiller).
// The recording ends when the streams reach the length asked for, or on Interrupt; the
// encoder finishes the file, the session is stopped, and PATH.part gets its final name,
// printed on stdout, followed by a summary on stderr.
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
// A file that cannot be written, a failure before the recording began, or an interruption
// before any frame was recorded leaves no file and gives exit code 1. Every failure is said
// in one line on stderr. The file is OutputFile's alone: the encoder writes PATH.part
// through the descriptor it was claimed with, and the recorder renames or removes it.
//
// Threads: everything runs on the host's main thread (a Qt event loop); reports of the
// session's and the encoder's threads are posted to it.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "host/LevelMeter.h"
#include "host/Options.h"
#include "host/OutputFile.h"
#include "host/ProgressText.h"
#include "host/RecordedStream.h"
#include "host/Registry.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IDeviceListener.h"
#include "interfaces/IEncoder.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::Host {

class Recorder final : private Grabix::ICaptureSessionObserver,
                       private Proc::IProcessingEvents,
                       private Grabix::IDeviceListenerObserver {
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

private:
    enum class State { Idle, Starting, Recording, Stopping, Done };

    // ICaptureSessionObserver: back-end threads.
    void OnStarted(const Grabix::ICaptureSessionObservable* session,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video) override;
    void OnError(const Grabix::ICaptureSessionObservable* session, ErrorType error) override;
    void OnStopped(const Grabix::ICaptureSessionObservable* session) override;
    // IProcessingEvents: the encoder's thread.
    void OnError(std::exception_ptr error) override;
    void OnStarted() override {}
    void OnProgress(long long duration, long long bytes) override;
    void OnStreamEnded(int, long long) override {}
    void OnStopping() override {}
    void OnFinished() override;
    // IDeviceListenerObserver: main thread.
    void OnDeviceChanged(const std::string& deviceId) override;

    // Main thread.
    void Post(std::function<void()> call);
    boost::intrusive_ptr<Grabix::ICaptureDevice> Resolve(const std::string& id, Grabix::DeviceKind kind) const;
    void CheckMode(const Grabix::ICaptureDevice& device) const;
    // The recording's capture streams, on one time line, or why there are none.
    struct Connected {
        boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> audio;
        boost::intrusive_ptr<RecordedStream<Proc::IStreamVideo>> video;
        boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the line both are on
        std::string problem;  // empty when every stream asked for is there
    };
    // Any thread: the session's reporting thread calls it.
    Connected ConnectStreams(const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                             const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video);
    // A capture stream of provider on timeShift, through a RecordedStream; null with the
    // reason in problem when the provider gives none. Any thread.
    template <class T>
    boost::intrusive_ptr<RecordedStream<T>> Connect(const boost::intrusive_ptr<Grabix::IStreamProvider<T>>& provider,
                                                    const std::string& kind,
                                                    const boost::intrusive_ptr<Grabix::TimeShift>& timeShift,
                                                    LevelMeter* meter, std::string& problem) const;
    void BeginRecording(Connected streams);
    // Stops the encoder, which finishes the file; OnFinished follows.
    void StopRecording();
    // A device that failed: while recording, the file is finished with what it has.
    void DeviceFailed(const std::string& message);
    // A failure that leaves no file.
    void Fail(const std::string& message);
    // The end: finished, the encoder has finished the file; otherwise there is none.
    void Finish(bool finished);
    // One line on stderr, after the progress line is cleared.
    void Say(const std::string& message);
    // The stream that was asked for and recorded nothing; empty when both recorded.
    std::string EmptyStream() const;
    RecordingFigures Figures() const;
    void ShowProgress(bool last);
    void PrintSummary(const std::string& path) const;

    const Options options;
    Registry& registry;
    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd;
    const std::function<void(int)> done;
    OutputFile output;
    const bool terminal;

    QObject context;  // posted calls die with it
    QTimer progressTimer;
    State state = State::Idle;
    bool failed = false;        // said why no file is left
    std::string deviceProblem;  // what a device said that failed while recording
    std::string extension;
    long long bytesWritten = 0;    // from the encoder's progress reports
    long long lengthWritten = 0;   // us, from the same
    bool progressShown = false;
    bool pauseWanted = false;      // before the encoder runs: pause it once it does
    int pauses = 0;                // pauses begun
    long long pausedAtEnd = -1;    // us paused, taken as the recording stopped; -1 before
    LevelMeter level;  // the sound passed to the encoder; outlives audioStream

    boost::intrusive_ptr<Grabix::ICaptureSession> session;
    boost::intrusive_ptr<Grabix::IDeviceListener> listener;
    boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>> audioStream;
    boost::intrusive_ptr<RecordedStream<Proc::IStreamVideo>> videoStream;
    boost::intrusive_ptr<Grabix::IEncoder> encoder;
    boost::intrusive_ptr<Grabix::TimeShift> timeShift;  // the recording's line, once it begins
};

}  // namespace Quolin::Host
