// record-minimal: records 3 s of the reference back end's test devices (a moving picture and
// a tone) into a new Matroska file through the capture plug-in, as a host application does.
//
//   record-minimal take.mkv      # lists the devices, records, prints take.mkv
//
// Threads: the plug-in is registered on the thread that runs the Qt event loop (its device
// listener lives there). The session and the encoder report on threads of their own; each
// report is posted to the loop, where all the work is done.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <glog/logging.h>

#include <CaptureUtil/Encoder/Encoder.h>
#include <CaptureUtil/Registrator.h>
#include <backend/CaptureBackend.h>
#include <platform/capture/CaptureSessionInitializer.h>
#include <platform/capture/TimeShift.h>

using namespace Quolin;
using boost::intrusive_ptr;
using AudioProvider = intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>;
using VideoProvider = intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>;
using CaptureFactory = intrusive_ptr<Grabix::ICaptureFactory>;

// The host's registry: keeps what the plug-in registers (copies: the arguments are temporaries).
class Registry final : public Grabix::ICaptureRegistry {
public:
    intrusive_ptr<Grabix::IDeviceListener> GetDeviceListener() const override { return listener; }
    intrusive_ptr<Grabix::IDeviceMonitor> CreateDeviceMonitor(const CaptureFactory& f) override { return monitors(f); }
    intrusive_ptr<Grabix::ICaptureSession> CreateCaptureSession(const Grabix::CaptureSessionInitializer& units,
                                                                const CaptureFactory& f) override
    {
        return sessions(units, f);
    }
    void RegisterDeviceMonitorFactory(const Grabix::DeviceMonitorFactory& factory) override { monitors = factory; }
    void RegisterCaptureSessionFactory(const Grabix::CaptureSessionFactory& factory) override { sessions = factory; }
    void RegisterDeviceListener(const intrusive_ptr<Grabix::IDeviceListener>& added) override { listener = added; }

private:
    intrusive_ptr<Grabix::IDeviceListener> listener;
    Grabix::DeviceMonitorFactory monitors;
    Grabix::CaptureSessionFactory sessions;
};

// One recording into path, which main has made (empty): from the session's start to the
// finished file.
class Recording final : public Grabix::ICaptureSessionObserver, public Proc::IProcessingEvents {
public:
    Recording(std::string path, intrusive_ptr<Grabix::ICaptureSession> session)
        : path(std::move(path)), session(std::move(session)) {}
    ~Recording() override { Stop(); }

    void Start() { session->Start(this); }  // returns at once; OnStarted follows

    // The session's reports, on back-end threads.
    void OnStarted(const Grabix::ICaptureSessionObservable*, const AudioProvider& audio,
                   const VideoProvider& video) override
    {
        Post([this, audio, video] { Record(audio, video); });
    }
    void OnError(const Grabix::ICaptureSessionObservable*, ErrorType error) override
    {
        Post([this, error] { End("capture failed, error " + std::to_string(error)); });
    }
    void OnStopped(const Grabix::ICaptureSessionObservable*) override {}

    // The encoder's reports, on its thread. After OnError the encoder has removed the file.
    void OnError(std::exception_ptr error) override
    {
        std::string text = "the recording failed";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            text = thrown.what();
        } catch (...) {
        }
        Post([this, text] { End(text); });
    }
    void OnStarted() override {}
    void OnProgress(long long, long long) override {}
    void OnStreamEnded(int, long long) override {}
    void OnStopping() override {}
    void OnFinished() override {}

private:
    static void Post(std::function<void()> call)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
    }

    void Record(const AudioProvider& audio, const VideoProvider& video)
    {
        if (!session) return;  // ended before it began
        // Capture streams of this consumer's own; one TimeShift keeps sound and pictures in sync.
        const auto timeShift = Grabix::TimeShift::Create();
        const auto audioStream = audio ? audio->CreateStream("audio", nullptr) : nullptr;
        const auto videoStream = video ? video->CreateStream("video", nullptr) : nullptr;
        if (!audioStream || !videoStream) return End("the session gives no audio or no video");
        audioStream->SetTimeShift(timeShift);
        videoStream->SetTimeShift(timeShift);
        try {
            auto started = Grabix::Encoder::Create(this);
            std::string extension;
            started->StartWith(extension, audioStream, videoStream, Core::ioPath(path), {"mkv", ""});
            encoder = started;
        } catch (const std::exception& error) {
            return End(error.what());  // no exception may leave a Qt event handler
        }
        QTimer::singleShot(3000, [this] { End(""); });
    }

    void End(const std::string& problem)
    {
        if (!session) return;  // ended already
        const bool recorded = encoder != nullptr;
        Stop();
        if (!recorded) unlink(path.c_str());  // still the empty file main made
        if (!problem.empty()) std::cerr << "record-minimal: " << problem << std::endl;
        // What was recorded is kept, also after a device failed.
        if (recorded && access(path.c_str(), F_OK) == 0) std::cout << path << std::endl;
        QCoreApplication::exit(problem.empty() ? 0 : 1);
    }

    void Stop()
    {
        // The encoder's Stop returns with the file finished and closed, and releasing the
        // encoder releases the capture streams it read. Only then may the devices go.
        if (encoder) encoder->Stop();
        encoder.reset();
        if (session) session->Stop();
        session.reset();
    }

    const std::string path;
    intrusive_ptr<Grabix::ICaptureSession> session;
    intrusive_ptr<Grabix::IEncoder> encoder;
};

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: record-minimal OUTPUT.mkv   (3 s of the test devices)" << std::endl;
        return 2;
    }
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;  // GLOG_v=30 shows the plug-in's lifecycle lines
    QCoreApplication app(argc, argv);

    void* plugin = dlopen("libCaptureUtil.so.0", RTLD_NOW | RTLD_LOCAL);
    auto registrator = plugin ? reinterpret_cast<RegistratorFunction>(dlsym(plugin, "Registrator")) : nullptr;
    if (!registrator) {
        std::cerr << "record-minimal: cannot load the capture plug-in: " << dlerror() << std::endl;
        return 1;
    }
    int status = 1;
    try {
        Registry registry;
        registrator(&registry);  // a device listener, the device-monitor and the session factories
        const auto backEnd = Backend::CreateBackendFactory();
        for (const auto& device : registry.CreateDeviceMonitor(backEnd)->GetDevices(0)) {
            std::cout << device->GetId() << '\t' << device->GetName() << std::endl;
        }

        // One unit per device: the device and its settings (the back end's defaults here).
        std::vector<Grabix::DeviceUnit> units;
        for (const char* id : {"test:pattern", "test:tone"}) {
            const auto device = backEnd->FindDevice(id);
            if (!device) throw std::runtime_error(std::string("no device ") + id);
            units.push_back({device, Grabix::ICaptureSettings::Create(Core::Property("settings"))});
        }
        const intrusive_ptr<const Proc::IEffectFactory> noEffects;
        auto session = registry.CreateCaptureSession({units, noEffects, nullptr, Proc::PixFmt::NONE}, backEnd);

        // A recording never replaces a file: the name is taken here, or not at all.
        const int claim = open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (claim < 0) throw std::runtime_error(std::string(argv[1]) + " exists or cannot be made");
        close(claim);
        Recording recording(argv[1], std::move(session));
        recording.Start();
        status = app.exec();
    } catch (const std::exception& error) {
        std::cerr << "record-minimal: " << error.what() << std::endl;
    }
    dlclose(plugin);  // after everything the plug-in made is gone
    return status;
}
