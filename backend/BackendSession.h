#pragma once
// BackendSession: the back end's capture session for the devices of one implementation.
//
//   auto session = BackendSession::Create(units, "test");
//   session->Start(&observer);  // returns at once
//   // observer.OnStarted(session, audioProvider, videoProvider), on the session's thread
//   session->Stop();            // observer.OnStopped(session), before Stop returns
//
// Start opens the devices on a thread of the session's own, one after the other. When all
// are open it makes one splitter per kind (through the plug-in's StreamSplitter<T>::Create),
// gives it the device's format, reports OnStarted with them as providers (null for a kind
// without a device), and reads each device on a thread of its own, pushing its frames into
// its splitter. The first audio and the first video device of the units are captured; the
// session logs and leaves out any further device of a kind.
//
// Reports:
//   OnStarted  once, when every device is open; none when one could not be opened.
//   OnError    a device that cannot be opened (ERROR_DEVICE_BUSY when another holds it,
//              else ERROR_DEVICE_FAILED; the session then opens nothing further and closes
//              what it opened), or one that fails while read (ERROR_DEVICE_LOST when it went
//              away, else ERROR_DEVICE_FAILED; its splitter is stopped, so that its streams
//              end, and the other devices go on). Once per device at most.
//   OnStopped  once, after Stop, when every device thread has ended and every splitter has
//              been stopped; only for a session that was started.
//
// Threads: Start, Stop and GetItems may be called from any thread. Reports come one at a
// time, from the session's threads or (OnStopped) from the thread that ends the session.
// - Stop from any other thread ends the session there: it waits for the session's threads,
//   and OnStopped comes before it returns.
// - Stop from inside a report, on one of the session's own threads, cannot wait for the
//   thread it runs on: it asks the devices to stop and returns at once. That thread ends
//   the session when its report is over, and OnStopped comes from it; a Stop from another
//   thread meanwhile waits until that is done.
// - The last reference may be released anywhere, also inside a report: released on one of
//   the session's threads, the session goes when that thread has finished with it. Going,
//   it stops as Stop does, without OnStopped unless Stop was called.
// A session runs once: a second Start only subscribes its observer.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "backend/DeviceReader.h"
#include "interfaces/ICaptureSession.h"
#include "interfaces/IStreamProvider.h"
#include "platform/capture/CaptureSessionInitializer.h"

namespace Quolin::Backend {

class BackendSession final : public virtual Grabix::ICaptureSession {
public:
    // The units' devices must be devices of this back end; settings may be null.
    static boost::intrusive_ptr<BackendSession> Create(const std::vector<Grabix::DeviceUnit>& units,
                                                       const std::string& implName);

    long AddRef() const noexcept override { return refCount.Increment(); }
    long GetRefCount() const noexcept override { return refCount.Get(); }
    // Released last on one of the session's threads, the session goes when that thread ends.
    long Release() const noexcept override;

    std::string GetImplName() const override { return implName; }
    // Throws std::system_error when no thread can be started.
    void Start(Grabix::ICaptureSessionObserver* observer) override;
    void Stop() override;
    // The captured devices, as ICaptureDevice.
    std::vector<boost::intrusive_ptr<Core::IRefCountable>> GetItems() override;

    // What went wrong, in words, for the last OnError: "v4l2:/dev/video0: cannot open:
    // Device or resource busy". Any thread.
    std::string GetErrorText() const override;

private:
    BackendSession(const std::vector<Grabix::DeviceUnit>& units, const std::string& implName);
    ~BackendSession() override;

    // Starts a thread of the session's own running work; stateMutex held.
    void Launch(void (BackendSession::*work)(DeviceReader*), DeviceReader* reader);
    void RunThread(void (BackendSession::*work)(DeviceReader*), DeviceReader* reader);
    void OpenAndStart(DeviceReader*);
    void Read(DeviceReader* reader);
    void ReportError(Grabix::ICaptureSessionObserver::ErrorType type, const std::string& message);
    void RequestHalt();
    // Ends the session: waits for its threads, stops the splitters, closes the devices and
    // reports OnStopped when Stop asked for it. Never on a thread still counted as running.
    void Halt();
    // The part of Halt after this thread has become the one that halts.
    void CompleteHalt();

    Core::RefCountImpl refCount;

    const std::string implName;
    std::vector<boost::intrusive_ptr<Grabix::ICaptureDevice>> items;
    std::vector<std::unique_ptr<DeviceReader>> readers;  // fixed after construction
    // Made by the start thread before it starts the readers, and reset by Halt once every
    // thread of the session has ended.
    boost::intrusive_ptr<Grabix::IStreamProviderSplitter<Proc::IStreamAudio>> audioSplitter;
    boost::intrusive_ptr<Grabix::IStreamProviderSplitter<Proc::IStreamVideo>> videoSplitter;

    mutable std::mutex stateMutex;
    std::condition_variable stateChanged;  // with stateMutex: runningThreads fell, or halted
    bool started = false;         // guarded by stateMutex
    bool stopped = false;         // guarded by stateMutex: Stop was called
    bool owesStopped = false;     // guarded by stateMutex: OnStopped is still to come
    int runningThreads = 0;       // guarded by stateMutex: threads of the session not yet at their end
    bool halting = false;         // guarded by stateMutex: a thread has begun Halt
    bool halted = false;          // guarded by stateMutex: Halt is done
    std::thread::id haltingThread;  // guarded by stateMutex
    std::string errorText;        // guarded by stateMutex
    std::atomic<bool> stopRequested{false};

    // Held while one report is delivered, so that reports of several threads come one at
    // a time.
    std::mutex reportMutex;
};

}  // namespace Quolin::Backend
