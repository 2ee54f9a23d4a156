// record-pause: records the reference back end's tone into an MP3 file through the capture
// plug-in, pausing in the middle, while a second consumer reads the pictures the session
// draws of the sound.
//
//   record-pause take.mp3    # records 1 s, pauses 1.5 s, records 1 s more; prints take.mp3
//
// A session of one sound device gives two providers: the sound, and pictures drawn of it (the
// audio histogram, 520x390). The encoder reads the sound on one capture stream; a thread of
// this host reads the pictures on another and counts them. Both come from the same capture.
//
// Threads: everything is done on the main thread, which runs the Qt event loop, except what
// the reports must do where they come (the capture streams are made inside OnStarted, on the
// back end's thread) and the reading of the pictures, on a thread of its own. The rest of
// every report is posted to the main thread (HostSupport::Poster).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <glog/logging.h>

#include <CaptureUtil/Encoder/Encoder.h>
#include <backend/CaptureBackend.h>
#include <hostsupport/EncoderReports.h>
#include <hostsupport/Plugin.h>
#include <hostsupport/Poster.h>
#include <hostsupport/Registry.h>
#include <hostsupport/SessionReports.h>
#include <platform/capture/TimeShift.h>
#include <platform/media/DataOutputFF.h>

using namespace Quolin;
using boost::intrusive_ptr;

class Recording {
public:
    // Records into output, the file at path that main has made.
    Recording(std::string path, intrusive_ptr<Core::IDataOutput> output, intrusive_ptr<Grabix::ICaptureSession> session)
        : path(std::move(path)),
          output(std::move(output)),
          session(std::move(session)),
          sessionReports(poster, SessionCalls()),
          encoderReports(poster, EncoderCalls())
    {
    }
    ~Recording() { End(""); }

    void Start() { session->Start(&sessionReports); }

private:
    HostSupport::SessionReports::Calls SessionCalls()
    {
        HostSupport::SessionReports::Calls calls;
        // On the back end's thread: the capture streams are made here, so that they get the
        // first frames. The sound goes on the recording's time line, which the encoder
        // pauses; the pictures keep a time line of their own.
        calls.started = [this](const auto& audio, const auto& video) {
            auto sound = audio ? audio->CreateStream("encoder", nullptr) : nullptr;
            auto pictures = video ? video->CreateStream("pictures", nullptr) : nullptr;
            if (sound) sound->SetTimeShift(line);
            poster.Post([this, sound, pictures] { Record(sound, pictures); });
        };
        calls.failed = [this](const std::string& why, auto) { End("capture failed: " + why); };
        return calls;
    }

    HostSupport::EncoderReports::Calls EncoderCalls()
    {
        HostSupport::EncoderReports::Calls calls;
        calls.failed = [this](const std::string& why) {
            failed = true;  // the file is this host's: End removes it
            End(why);
        };
        return calls;
    }

    void Record(const intrusive_ptr<Grabix::ICaptureStream<Proc::IStreamAudio>>& sound,
                const intrusive_ptr<Grabix::ICaptureStream<Proc::IStreamVideo>>& pictures)
    {
        if (!session || encoder) return;  // ended already, or a second start report
        if (!sound || !pictures) return End("the session gives no sound or no pictures of it");
        try {
            encoder = Grabix::Encoder::Create(&encoderReports);
            encoder->SetTimeShift(line);  // Pause and Resume take the line along
            std::string extension;
            encoder->StartOn(extension, sound, nullptr, output, {"mp3", ""});
        } catch (const std::exception& error) {
            encoder.reset();
            return End(error.what());  // no exception may leave a Qt event handler
        }
        // The second consumer: it reads until the session stops and its stream ends.
        reader = std::thread([this, pictures] {
            while (auto picture = pictures->GetData()) {
                const Proc::FrameInfo size = picture->GetFrameInfo();
                if (size.width == 520 && size.height == 390) drawn.fetch_add(1);
            }
        });
        QTimer::singleShot(1000, [this] {
            if (encoder) encoder->Pause();
        });
        QTimer::singleShot(2500, [this] {
            if (encoder) encoder->Resume();
        });
        QTimer::singleShot(3500, [this] { End(""); });
    }

    void End(const std::string& problem)
    {
        if (!session) return;  // ended already
        const bool recorded = encoder && !failed;
        // The encoder's Stop returns with the file finished and closed; releasing it releases
        // the capture stream it read. Then the session stops, which ends the pictures' stream
        // and so the reader.
        if (encoder) encoder->Stop();
        encoder.reset();
        session->Stop();
        session.reset();
        if (reader.joinable()) reader.join();
        if (!recorded) unlink(path.c_str());
        if (!problem.empty()) std::cerr << "record-pause: " << problem << std::endl;
        if (recorded) {
            std::cout << path << std::endl;
            std::cout << "paused " << line->PausedTime() / 1000 << " ms; " << drawn.load()
                      << " pictures of 520x390 drawn of the sound" << std::endl;
        }
        QCoreApplication::exit(problem.empty() ? 0 : 1);
    }

    const std::string path;
    const intrusive_ptr<Core::IDataOutput> output;
    intrusive_ptr<Grabix::ICaptureSession> session;
    const intrusive_ptr<Grabix::TimeShift> line = Grabix::TimeShift::Create();
    intrusive_ptr<Grabix::IEncoder> encoder;
    bool failed = false;
    std::thread reader;
    std::atomic<long long> drawn{0};
    // Declared after what its posted calls touch, so that it goes first: calls still pending
    // then are dropped.
    HostSupport::Poster poster;
    HostSupport::SessionReports sessionReports;
    HostSupport::EncoderReports encoderReports;
};

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: record-pause OUTPUT.mp3   (the test tone, with a pause)" << std::endl;
        return 2;
    }
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;  // GLOG_v=30 shows the plug-in's lifecycle lines
    QCoreApplication app(argc, argv);
    try {
        HostSupport::Registry registry;
        HostSupport::Plugin plugin;  // libCaptureUtil.so, of a version that serves these headers
        plugin.Register(registry);
        const auto backEnd = Backend::CreateBackendFactory();
        const auto tone = backEnd->FindDevice("test:tone");
        if (!tone) throw std::runtime_error("no device test:tone");
        const std::vector<Grabix::DeviceUnit> units{{tone, nullptr}};
        auto session = registry.CreateCaptureSession({units, nullptr, nullptr, Proc::PixFmt::NONE}, backEnd);

        // A recording never replaces a file: the name is taken here, or not at all, and the
        // encoder writes the file so made.
        const int claim = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (claim < 0) throw std::runtime_error(std::string(argv[1]) + " exists or cannot be made");
        const auto output = Core::DataOutputFF::CreateOnDescriptor(claim, Core::ioPath(argv[1]));
        close(claim);
        Recording recording(argv[1], output, std::move(session));
        recording.Start();
        return app.exec();
    } catch (const std::exception& error) {
        std::cerr << "record-pause: " << error.what() << std::endl;
        return 1;
    }
}
