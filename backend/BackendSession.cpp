#include "backend/BackendSession.h"

#include <stdexcept>

#include <glog/logging.h>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"

namespace Quolin::Backend {

using Grabix::ICaptureSessionObserver;
using ErrorType = ICaptureSessionObserver::ErrorType;

namespace {

// What one thread of a session is doing for it: set for the thread's whole life, so that
// what an observer does inside a report on that thread (Stop, releasing the session) can be
// left to the thread's end instead of waiting for the thread it runs on.
struct SessionThread {
    const BackendSession* session = nullptr;
    bool haltWhenDone = false;    // Stop was called on this thread
    bool deleteWhenDone = false;  // the last reference went on this thread
};

thread_local SessionThread sessionThread;

}  // namespace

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

long BackendSession::Release() const noexcept
{
    const long remaining = refCount.Decrement();
    if (remaining == 0) {
        if (sessionThread.session == this) {
            sessionThread.deleteWhenDone = true;
        } else {
            delete this;
        }
    }
    return remaining;
}

void BackendSession::Start(ICaptureSessionObserver* observer)
{
    Subscribe(observer);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (started || stopped) return;
    Launch(&BackendSession::OpenAndStart, nullptr);
    started = true;
}

void BackendSession::Launch(void (BackendSession::*work)(DeviceReader*), DeviceReader* reader)
{
    ++runningThreads;
    try {
        // Detached: the count of running threads, not a join, tells Halt when they are over,
        // so that a thread that ends the session need not join itself.
        std::thread([this, work, reader] { RunThread(work, reader); }).detach();
    } catch (...) {
        --runningThreads;
        throw;
    }
}

void BackendSession::RunThread(void (BackendSession::*work)(DeviceReader*), DeviceReader* reader)
{
    sessionThread = SessionThread{this};
    (this->*work)(reader);
    bool halt;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Claimed before this thread stops counting: once it no longer counts, a Halt on
        // another thread may finish and free the session.
        halt = sessionThread.haltWhenDone && !halting;
        if (halt) {
            halting = true;
            haltingThread = std::this_thread::get_id();
        }
        --runningThreads;
        stateChanged.notify_all();
    }
    if (halt) CompleteHalt();
    const bool destroy = sessionThread.deleteWhenDone;
    sessionThread = SessionThread{};
    if (destroy) delete this;
}

void BackendSession::OpenAndStart(DeviceReader*)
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
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Under the lock: a Halt that has begun counting threads sees every reader started
        // before it, and none after.
        if (stopRequested) return;
        for (const auto& reader : readers) {
            try {
                Launch(&BackendSession::Read, reader.get());
            } catch (const std::exception& error) {
                failure = reader->GetDevice()->GetId() + ": cannot start a thread to read it: " + error.what();
                break;
            }
        }
    }
    if (!failure.empty()) ReportError(ErrorType::ERROR_DEVICE_FAILED, failure);
}

void BackendSession::Read(DeviceReader* reader)
{
    ErrorType type;
    std::string message;
    try {
        reader->Run(audioSplitter.get(), videoSplitter.get());
        return;
    } catch (const DeviceError& error) {
        type = error.type;
        message = error.what();
    } catch (const std::exception& error) {
        type = ErrorType::ERROR_DEVICE_FAILED;
        message = reader->GetDevice()->GetId() + ": " + error.what();
    }
    if (stopRequested) return;
    // Its streams end rather than wait for frames that will not come.
    if (reader->IsVideo()) {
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

void BackendSession::RequestHalt()
{
    stopRequested = true;
    for (const auto& reader : readers) reader->RequestStop();
}

void BackendSession::Halt()
{
    RequestHalt();
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (halting) {
            // The thread that halts may be reporting OnStopped to this very call's caller.
            if (haltingThread != std::this_thread::get_id()) stateChanged.wait(lock, [this] { return halted; });
            return;
        }
        halting = true;
        haltingThread = std::this_thread::get_id();
    }
    CompleteHalt();
}

void BackendSession::CompleteHalt()
{
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [this] { return runningThreads == 0; });
    }
    // No producer thread is left: stopping here keeps to one producer per splitter. The
    // providers live on with whoever holds them.
    if (audioSplitter) audioSplitter->Stop();
    if (videoSplitter) videoSplitter->Stop();
    audioSplitter.reset();
    videoSplitter.reset();
    for (const auto& reader : readers) reader->Close();
    bool report;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        report = owesStopped;
        owesStopped = false;
    }
    if (report) {
        std::lock_guard<std::mutex> reporting(reportMutex);
        VLOG(30) << implName << " capture stopped";
        Notify(&ICaptureSessionObserver::OnStopped, static_cast<const Grabix::ICaptureSessionObservable*>(this));
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    halted = true;
    // A Halt waiting on another thread may free the session as soon as this lock is let go.
    stateChanged.notify_all();
}

void BackendSession::Stop()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!stopped) owesStopped = started;
        stopped = true;
    }
    if (sessionThread.session == this) {
        RequestHalt();
        sessionThread.haltWhenDone = true;
        return;
    }
    // An observer may release the caller's last reference inside OnStopped.
    const boost::intrusive_ptr<BackendSession> keep(this);
    Halt();
}

std::vector<boost::intrusive_ptr<Core::IRefCountable>> BackendSession::GetItems()
{
    return {items.begin(), items.end()};
}

}  // namespace Quolin::Backend
