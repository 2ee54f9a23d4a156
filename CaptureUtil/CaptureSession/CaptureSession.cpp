#include "CaptureUtil/CaptureSession/CaptureSession.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "CaptureUtil/CaptureSession/StreamProviderAudioHistogram.h"
#include "platform/media/ImplNames.h"

namespace Quolin::Grabix {

using Proc::IStreamAudio;
using Proc::IStreamVideo;

namespace {

// The sessions whose sub-sessions' reports this thread is delivering now, innermost last.
// Compared, never followed: a session may be gone by the time its entry is removed.
thread_local std::vector<const CaptureSession*> reportsUnderWay;

// Marks one report for the whole of its handler, also for the deletion that the handler's
// IncomingCalls::Scope may run as it ends: made before that scope, it goes after it.
class ReportUnderWay {
public:
    explicit ReportUnderWay(const CaptureSession* session) { reportsUnderWay.push_back(session); }
    // Reports on one thread nest: the one ending is the innermost.
    ~ReportUnderWay() { reportsUnderWay.pop_back(); }
    ReportUnderWay(const ReportUnderWay&) = delete;
    ReportUnderWay& operator=(const ReportUnderWay&) = delete;
};

// Stops every session in order, each also when one before it threw; the first exception.
std::exception_ptr StopEach(const std::vector<boost::intrusive_ptr<ICaptureSession>>& sessions)
{
    std::exception_ptr failure;
    for (const auto& session : sessions) {
        try {
            session->Stop();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    return failure;
}

}  // namespace

CaptureSession::CaptureSession(const CaptureSessionInitializer& initializer,
                               const boost::intrusive_ptr<ICaptureFactory>& factory)
{
    std::map<std::string, std::vector<DeviceUnit>> groups;  // std::string orders byte-wise
    for (const DeviceUnit& unit : initializer.units) groups[unit.device->GetImplName()].push_back(unit);
    for (const auto& [implName, units] : groups) {
        const CaptureSessionInitializer group(units, initializer.effectFactory, std::shared_ptr<const Time::IChronometer>(),
                                              Proc::PixFmt::NONE);
        boost::intrusive_ptr<ICaptureSession> session = factory->CreateSession(group, implName);
        if (!session) {
            throw std::runtime_error("The capture back end gave no session for implementation \"" + implName + "\"");
        }
        subSessions.push_back(std::move(session));
    }
}

CaptureSession::~CaptureSession()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The last reference went on the start thread, at its very end: it cannot wait for
        // itself, and touches nothing of the session after this.
        if (startThreadId == std::this_thread::get_id()) {
            if (startThread.joinable()) startThread.detach();
            startThreadId = std::thread::id();
        }
    }
    try {
        Stop();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Stopping the capture sessions failed: " << error.what();
    }
    SubSessions left;
    std::thread stopping;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        left = stoppedSessions;
        stopping = std::move(stopThread);
    }
    if (stopping.joinable()) {
        // The stop thread holds what it stops and never touches the session itself; it may
        // be stopping the very sub-session whose report this thread is delivering.
        if (InsideReport()) {
            stopping.detach();
        } else {
            stopping.join();
        }
    }
    for (const auto& session : left) session->Unsubscribe(this);
    calls.Close();
}

std::string CaptureSession::GetImplName() const { return Proc::ImplNames::QUOLIN; }

void CaptureSession::Start(ICaptureSessionObserver* observer)
{
    JoinStartThread("Start");
    Subscribe(observer);
    std::lock_guard<std::mutex> lock(stateMutex);
    // Under the lock, so that the new thread (which takes it first) sees startThread set.
    startThread = std::thread(&CaptureSession::StartSubSessions, this);
    startThreadId = startThread.get_id();
}

void CaptureSession::JoinStartThread(const char* caller)
{
    std::thread finished;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (startThreadId == std::thread::id()) return;
        if (startThreadId == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    std::string(caller) + " was called on the capture session's start thread, from inside a " +
                                        "report it delivers there: the session cannot wait for that thread on itself; call " +
                                        caller + " from another thread");
        }
        if (!startThread.joinable()) {
            // Another thread is joining it: returning now would let this Stop overtake the
            // sub-sessions' starts.
            startThreadJoined.wait(lock, [&] { return startThreadId == std::thread::id(); });
            return;
        }
        finished = std::move(startThread);
    }
    // Not under the lock: the thread's own reports need it.
    try {
        finished.join();
    } catch (...) {
        finished.detach();
        ForgetStartThread();
        throw;
    }
    ForgetStartThread();
}

void CaptureSession::ForgetStartThread()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    startThreadId = std::thread::id();
    startThreadJoined.notify_all();
}

void CaptureSession::StartSubSessions()
{
    // The last reference may go on this thread (an observer of a report that a sub-session
    // makes from inside its Start); the session then goes when this call is over.
    IncomingCalls::Scope call(calls, this);
    if (!call) return;
    SubSessions sessions;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        sessions = subSessions;
    }
    for (const auto& session : sessions) names.push_back(session->GetImplName());
    {
        // Every name is awaited before the first start, so an early report cannot complete
        // the start too soon.
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingStartNames.insert(names.begin(), names.end());
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            launchedNames.insert(names[i]);
        }
        try {
            sessions[i]->Start(this);
        } catch (const std::exception& error) {
            // Nobody could catch it on this thread: report it as the sub-session's error.
            LOG(ERROR) << names[i] << " failed to start: " << error.what();
            OnError(sessions[i].get(), ERROR_UNKNOWN);
        }
    }
}

bool CaptureSession::InsideReport() const
{
    return std::find(reportsUnderWay.begin(), reportsUnderWay.end(), this) != reportsUnderWay.end();
}

void CaptureSession::Stop()
{
    // An observer may release the last reference inside a stopped report that comes from
    // inside a sub-session's Stop: the session then goes when this call is over.
    IncomingCalls::Scope call(calls, this);
    JoinStartThread("Stop");
    SubSessions stopping;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping.swap(subSessions);
        stoppedSessions.insert(stoppedSessions.end(), stopping.begin(), stopping.end());
    }
    if (InsideReport()) {
        if (stopping.empty()) return;
        // A sub-session's Stop may wait for the threads it reports on (a back end joins its
        // own), this one among them: they are stopped on a thread of their own instead.
        std::thread stopper([stopping] {
            if (const std::exception_ptr failure = StopEach(stopping)) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    LOG(ERROR) << "Stopping the capture sessions failed: " << error.what();
                } catch (...) {
                    LOG(ERROR) << "Stopping the capture sessions failed";
                }
            }
        });
        // The only one: every later Stop finds no sub-session left to stop.
        std::lock_guard<std::mutex> lock(stateMutex);
        stopThread = std::move(stopper);
        return;
    }
    std::thread earlier;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        earlier = std::move(stopThread);
    }
    // A Stop made inside a report has finished its work before this one returns.
    if (earlier.joinable()) earlier.join();
    // Not under the lock: a sub-session may report stopped from inside its Stop. One that
    // throws does not spare the others, which have left subSessions and get no other Stop.
    if (const std::exception_ptr failure = StopEach(stopping)) std::rethrow_exception(failure);
}

std::vector<boost::intrusive_ptr<Core::IRefCountable>> CaptureSession::GetItems()
{
    SubSessions sessions;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        sessions = subSessions;
    }
    std::vector<boost::intrusive_ptr<Core::IRefCountable>> items;
    for (const auto& session : sessions) {
        std::vector<boost::intrusive_ptr<Core::IRefCountable>> own = session->GetItems();
        items.insert(items.end(), own.begin(), own.end());
    }
    return items;
}

void CaptureSession::OnStarted(const ICaptureSessionObservable* session,
                               const boost::intrusive_ptr<IStreamProvider<IStreamAudio>>& audio,
                               const boost::intrusive_ptr<IStreamProvider<IStreamVideo>>& video)
{
    const ReportUnderWay report(this);
    IncomingCalls::Scope call(calls, this);
    if (!call) return;
    const std::string name = session->GetImplName();
    VLOG(30) << name << " started";
    boost::intrusive_ptr<IStreamProvider<IStreamAudio>> audioToHandOut;
    boost::intrusive_ptr<IStreamProvider<IStreamVideo>> videoToHandOut;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (audio) audioProvider = audio;
        if (video) videoProvider = video;
        pendingStartNames.erase(name);
        if (!pendingStartNames.empty()) return;
        // Counted with those Stop has moved out: a started report may still come after Stop.
        const size_t sessionCount = subSessions.size() + stoppedSessions.size();
        if (sessionCount == 1 && !videoProvider) videoProvider = new StreamProviderAudioHistogram(audioProvider);
        audioToHandOut = audioProvider;
        videoToHandOut = videoProvider;
    }
    VLOG(30) << "All sessions started";
    Notify(&ICaptureSessionObserver::OnStarted, this, audioToHandOut, videoToHandOut);
}

void CaptureSession::OnError(const ICaptureSessionObservable* session, ErrorType error)
{
    const ReportUnderWay report(this);
    IncomingCalls::Scope call(calls, this);
    if (!call) return;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingStartNames.clear();
    }
    Notify(&ICaptureSessionObserver::OnError, session, error);
}

void CaptureSession::OnStopped(const ICaptureSessionObservable* session)
{
    const ReportUnderWay report(this);
    IncomingCalls::Scope call(calls, this);
    if (!call) return;
    const std::string name = session->GetImplName();
    VLOG(30) << name << " stopped";
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stoppedNames.insert(name);
        if (stoppedNames.size() != launchedNames.size()) return;
    }
    VLOG(30) << "All sessions stopped";
    Notify(&ICaptureSessionObserver::OnStopped, this);
}

boost::intrusive_ptr<ICaptureSession> CreateCaptureSession(const CaptureSessionInitializer& initializer,
                                                           const boost::intrusive_ptr<ICaptureFactory>& factory)
{
    return new CaptureSession(initializer, factory);
}

}  // namespace Quolin::Grabix
