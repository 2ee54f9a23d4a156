// capture-record: records the screen, a camera, a microphone or the test devices into a file,
// through the capture plug-in. See UsageText (host/Options.cpp) for what it takes.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QTimer>

#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
}

#include "backend/CaptureBackend.h"
#include "host/Commands.h"
#include "host/DeviceWatch.h"
#include "host/Options.h"
#include "host/Recorder.h"
#include "host/SignalWatch.h"
#include "host/Streaming.h"
#include "host/TerminalKeys.h"
#include "hostsupport/Plugin.h"
#include "hostsupport/Registry.h"

namespace {

constexpr int EXIT_RUNTIME_FAILURE = 1;
constexpr int EXIT_USAGE = 2;

// Quiet unless asked: the user sees the progress and one line per error, which the host
// writes itself. -v N shows glog's lines from verbosity N and FFmpeg's own messages; without
// it, glog's own variables do as glog says (GLOG_v, GLOG_minloglevel, GLOG_logtostderr),
// glog having read them by the time InitGoogleLogging returns.
void SetUpLogging(const char* program, const Quolin::Host::Options& options)
{
    google::InitGoogleLogging(program);
    const bool askedByEnvironment =
        std::getenv("GLOG_v") || std::getenv("GLOG_minloglevel") || std::getenv("GLOG_logtostderr");
    if (!std::getenv("GLOG_logtostderr")) FLAGS_logtostderr = true;
    if (options.verbositySet) FLAGS_v = options.verbosity;
    const bool verbose = options.verbositySet || askedByEnvironment;
    if (verbose) {
        if (options.verbositySet || !std::getenv("GLOG_minloglevel")) FLAGS_minloglevel = google::GLOG_INFO;
        av_log_set_level(FLAGS_v >= 30 ? AV_LOG_INFO : AV_LOG_WARNING);
    } else {
        FLAGS_minloglevel = google::GLOG_FATAL;
        av_log_set_level(AV_LOG_QUIET);
        // libpulse writes its own complaints to stderr ("Failed to create secure
        // directory" for a user without a home), in the middle of the host's lines; unless
        // the user asked to hear them, they go to the system log. Read before the first
        // PulseAudio connection, which the plug-in's registration makes.
        setenv("PULSE_LOG_SYSLOG", "1", 0);
    }
}

int Run(QCoreApplication& app, const Quolin::Host::Options& options)
{
    using namespace Quolin::Host;
    Quolin::HostSupport::Registry registry;
    Quolin::HostSupport::Plugin plugin;
    plugin.Register(registry);
    const auto backEnd = Quolin::Backend::CreateBackendFactory();

    switch (options.mode) {
    case Options::Mode::ListDevices:
        return ListDevices(registry, backEnd);
    case Options::Mode::ListModes:
        return ListModes(options.modesDevice, backEnd);
    case Options::Mode::WatchDevices: {
        DeviceWatch watch(registry, backEnd);
        SignalWatch signalWatch([&app](int) { app.exit(0); });
        signalWatch.DeliverCaught();
        std::cerr << "capture-record: watching devices; Ctrl-C ends" << std::endl;
        if (options.watchFor > 0) {
            QTimer::singleShot(static_cast<int>(options.watchFor / 1000), &app, [&app] { app.exit(0); });
        }
        return app.exec();
    }
    default: {
        // Queued: a recording may end before the event loop runs.
        Recorder recorder(options, registry, backEnd, [&app](int code) {
            QMetaObject::invokeMethod(
                &app, [&app, code] { app.exit(code); }, Qt::QueuedConnection);
        });
        // Scripts pause with SIGUSR1 and resume with SIGUSR2, and save the replay buffer with
        // SIGRTMIN; people press the space bar, and s.
        // A CPU time limit reached (ulimit -t) ends it as SIGTERM does; the kernel repeats
        // SIGXCPU every second until the hard limit, which is no second stop.
        bool cpuLimitSeen = false;
        SignalWatch signalWatch([&recorder, &cpuLimitSeen](int signal) {
            if (signal == SIGUSR1) {
                recorder.Pause();
            } else if (signal == SIGUSR2) {
                recorder.Resume();
            } else if (signal == SIGRTMIN) {
                recorder.SaveReplay();
            } else if (signal != SIGXCPU || !std::exchange(cpuLimitSeen, true)) {
                recorder.Interrupt();
            }
        });
        TerminalKeys keys([&recorder](char key) {
            if (key == ' ' || key == 'p' || key == 'P') recorder.TogglePause();
            if (key == 's' || key == 'S') recorder.SaveReplay();
        });
        // What came while the plug-in loaded: a stop before the start starts nothing.
        signalWatch.DeliverCaught();
        // One that comes while a device is looked up (a portal that does not answer takes
        // seconds) ends the process at once, with what a stop before the start says.
        SignalWatch::SetEnding({{SIGINT, SIGTERM, SIGHUP, SIGXCPU},
                                TerminalKeys::PutBackAtOnce,
                                std::string("capture-record: ") + Recorder::INTERRUPTED_EARLY + "\n",
                                EXIT_RUNTIME_FAILURE});
        recorder.Start();
        const int code = app.exec();
        if (recorder.Abandoned()) {
            // Stopped again while files were being finished: those left as written so far may
            // have threads waiting on a disk that does not answer, which nothing waits for now.
            keys.PutBack();
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return code;
    }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using Quolin::Host::Options;
    Options options;
    try {
        options = Quolin::Host::ParseOptions(argc, argv);
    } catch (const Quolin::Host::UsageError& error) {
        std::cerr << "capture-record: " << error.what() << " (see --help)" << std::endl;
        return EXIT_USAGE;
    }
    Quolin::Host::HideStreamSecrets(argc, argv);
    if (options.mode == Options::Mode::Help) {
        std::cout << Quolin::Host::UsageText();
        return 0;
    }
    // A write to a pipe whose reader has gone (a pipeline cut short by Ctrl-C, a closed
    // terminal's ssh) fails instead of ending the process: a lost line, never a lost recording.
    signal(SIGPIPE, SIG_IGN);
    // So does a write beyond the file size limit (ulimit -f): the recording then keeps what
    // of it plays, as for a full disk.
    signal(SIGXFSZ, SIG_IGN);
    // Before anything else that takes time (the plug-in, the devices): a script that stops a
    // recorder at once, or a closed terminal (SIGHUP, unless nohup ignores it), finds it
    // listening. The signals wait until the event loop runs.
    using Quolin::Host::SignalWatch;
    try {
        if (options.mode == Options::Mode::WatchDevices) SignalWatch::Catch({SIGINT, SIGTERM}, {SIGHUP});
        if (options.mode == Options::Mode::Record) {
            SignalWatch::Catch({SIGINT, SIGTERM, SIGXCPU, SIGUSR1, SIGUSR2, SIGRTMIN}, {SIGHUP});
        }
    } catch (const std::exception& error) {
        std::cerr << "capture-record: " << error.what() << std::endl;
        return EXIT_RUNTIME_FAILURE;
    }
    SetUpLogging(argv[0], options);
    QCoreApplication app(argc, argv);
    try {
        return Run(app, options);
    } catch (const Quolin::Host::UsageError& error) {
        std::cerr << "capture-record: " << error.what() << std::endl;
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        std::cerr << "capture-record: " << error.what() << std::endl;
        return EXIT_RUNTIME_FAILURE;
    }
}
