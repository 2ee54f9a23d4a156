#include "backend/BackendSession.h"

#include <stdexcept>

#include <glog/logging.h>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"

namespace Quolin::Backend {

using Grabix::ICaptureSessionObserver;
using ErrorType = ICaptureSessionObserver::ErrorType;

boost::intrusive_ptr<BackendSession> BackendSession::Create(const std::vector<Grabix::DeviceUnit>& units,
                                                            const std::string& implName)
{
    return new BackendSession(units, implName);
}

BackendSession::BackendSession(const std::vector<Grabix::DeviceUnit>& units, const std::string& implName)
    : implName(implName)
{
    bool haveAudio = false, haveVideo = false;
    for (const Grabix::DeviceUnit& unit : units) {
        auto* device = dynamic_cast<Device*>(unit.device.get());
        if (!device) throw std::invalid_argument("A capture unit without a device of this back end");
        bool& taken = device->GetKind() == Grabix::DeviceKind::Video ? haveVideo : haveAudio;
        if (taken) {
            LOG(WARNING) << device->GetId() << ": one device of a kind per session; this one is not captured";
            continue;
        }
        taken = true;
        const Core::Property settings = unit.settings ? unit.settings->GetProperty() : Core::Property();
        readers.push_back(std::make_unique<DeviceReader>(device, settings));
        items.push_back(device);
    }
}

BackendSession::~BackendSession()
{
    Halt();
}

void BackendSession::Start(ICaptureSessionObserver* observer)
{
    Subscribe(observer);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (started || stopped) return;
    started = true;
    startThread = std::thread([this] { OpenAndStart(); });
}

void BackendSession::OpenAndStart()
{
    for (const auto& reader : readers) {
        try {
            reader->Open();
        } catch (const DeviceError& error) {
            if (stopRequested) return;
            for (const auto& opened : readers) opened->Close();
            ReportError(error.type, error.what());
            return;
        } catch (const std::exception& error) {
            if (stopRequested) return;
            for (const auto& opened : readers) opened->Close();
            ReportError(ErrorType::ERROR_DEVICE_FAILED, reader->GetDevice()->GetId() + ": " + error.what());
            return;
        }
    }
    // Formats are set before the splitters are handed out: a stream takes the format its
    // splitter has when the stream is made.
    for (const auto& reader : readers) {
        if (reader->IsVideo()) {
            videoSplitter = Grabix::StreamSplitter<Proc::IStreamVideo>::Create();
            videoSplitter->SetFormatCodec(reader->VideoFormat());
        } else {
            audioSplitter = Grabix::StreamSplitter<Proc::IStreamAudio>::Create();
            audioSplitter->SetFormatCodec(reader->AudioFormat());
        }
    }
    if (stopRequested) return;
    {
        std::lock_guard<std::mutex> reporting(reportMutex);
        VLOG(30) << implName << " capture started";
        boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>> audio = audioSplitter;
        boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>> video = videoSplitter;
        Notify(&ICaptureSessionObserver::OnStarted, static_cast<const Grabix::ICaptureSessionObservable*>(this), audio,
               video);
    }
    for (const auto& reader : readers) {
        DeviceReader* each = reader.get();
        readerThreads.emplace_back([this, each] { Read(*each); });
    }
}

void BackendSession::Read(DeviceReader& reader)
{
    ErrorType type;
    std::string message;
    try {
        reader.Run(audioSplitter.get(), videoSplitter.get());
        return;
    } catch (const DeviceError& error) {
        type = error.type;
        message = error.what();
    } catch (const std::exception& error) {
        type = ErrorType::ERROR_DEVICE_FAILED;
        message = reader.GetDevice()->GetId() + ": " + error.what();
    }
    if (stopRequested) return;
    // Its streams end rather than wait for frames that will not come.
    if (reader.IsVideo()) {
        videoSplitter->Stop();
    } else {
        audioSplitter->Stop();
    }
    ReportError(type, message);
}

void BackendSession::ReportError(ErrorType type, const std::string& message)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        errorText = message;
    }
    // The host hears of it through the report; it says it to the user.
    VLOG(1) << message;
    std::lock_guard<std::mutex> reporting(reportMutex);
    Notify(&ICaptureSessionObserver::OnError, static_cast<const Grabix::ICaptureSessionObservable*>(this), type);
}

std::string BackendSession::GetErrorText() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return errorText;
}

void BackendSession::Halt()
{
    stopRequested = true;
    for (const auto& reader : readers) reader->RequestStop();
    std::thread opening;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        opening = std::move(startThread);
    }
    if (opening.joinable()) opening.join();
    for (std::thread& thread : readerThreads) thread.join();
    readerThreads.clear();
    // No producer thread is left: stopping here keeps to one producer per splitter. The
    // providers live on with whoever holds them.
    if (audioSplitter) audioSplitter->Stop();
    if (videoSplitter) videoSplitter->Stop();
    audioSplitter.reset();
    videoSplitter.reset();
    for (const auto& reader : readers) reader->Close();
}

void BackendSession::Stop()
{
    bool report;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        report = started && !stopped;
        stopped = true;
    }
    Halt();
    if (!report) return;
    // Halt has joined every thread that reports: OnStopped comes last.
    std::lock_guard<std::mutex> reporting(reportMutex);
    VLOG(30) << implName << " capture stopped";
    Notify(&ICaptureSessionObserver::OnStopped, static_cast<const Grabix::ICaptureSessionObservable*>(this));
}

std::vector<boost::intrusive_ptr<Core::IRefCountable>> BackendSession::GetItems()
{
    return {items.begin(), items.end()};
}

}  // namespace Quolin::Backend
