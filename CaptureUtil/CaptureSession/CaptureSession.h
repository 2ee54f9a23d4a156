#pragma once
// CaptureSession: the plug-in's composite capture session.
//
// It splits the capture units by the implementation that captures each device, asks the back
// end for one sub-session per implementation, starts and stops them together and merges
// their reports. Its observers hear:
// - OnStarted (this session, one audio and one video provider) whenever a started report
//   leaves no started report awaited; when a lone sub-session offers audio but no video, the
//   video provider draws that audio (StreamProviderAudioHistogram);
// - OnError (the failing sub-session, its error) for every sub-session error;
// - OnStopped (this session) whenever a stopped report makes every launched sub-session
//   stopped.
//
//   auto session = CreateCaptureSession(initializer, backEnd);
//   session->Start(&observer);   // returns at once; the sub-sessions start on a thread of its own
//   ...                          // observer.OnStarted(session, audio, video), on a back-end thread
//   session->Stop();             // observer.OnStopped(session) once every sub-session has stopped
//
// Threads:
// - Start, Stop and GetItems come from the host's threads; Stop may also come from an
//   observer. Start is not called on two threads at once, nor at the same time as Stop.
// - No sub-session is stopped on a thread that is delivering one of the sub-sessions'
//   reports (a back end's Stop waits for the threads it reports on): Stop from inside a
//   report hands the sub-sessions to a stop thread of the session's own and returns at
//   once; their stopped reports, and so OnStopped, come from there. A later Stop from
//   outside a report, and the release of the last reference there, wait for that thread.
// - Reports come from any back-end thread, from the start thread (a sub-session reporting
//   from inside its Start) or from inside Stop. They are serialised by the session's own
//   mutex, which is never held while observers are called; Stop and GetItems may run at the
//   same time as reports. Observers are called on the thread that delivered the report; two
//   reports delivered at the same moment on two threads reach them in either order.
// - Stop on the start thread (from an observer called there) throws std::system_error
//   (resource deadlock) and changes nothing.
//
// Lifetime:
// - The session holds its sub-sessions until it is destroyed, also after Stop: reports that
//   come during and after Stop still complete its OnStopped, and on destruction it leaves
//   every sub-session's observer list, so that a sub-session the back end keeps alive can
//   report later without reaching it.
// - Releasing the last reference runs the steps of Stop, leaves the sub-sessions and waits
//   for reports under way on other threads. Released on the start thread or from inside a
//   report (an observer dropping the session in its notification), the session goes when
//   that thread is done with it; released inside a report, it leaves its sub-sessions to
//   the stop thread, which stops and releases them on its own, unwaited for.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/Common/IncomingCalls.h"
#include "interfaces/ICaptureFactory.h"
#include "interfaces/ICaptureSession.h"
#include "platform/capture/CaptureSessionInitializer.h"

namespace Quolin::Grabix {

class CaptureSession final : public virtual ICaptureSession, public ICaptureSessionObserver {
public:
    // Groups initializer's units by their devices' implementation names (in byte order of the
    // names; units in their given order within a group) and asks factory for one session
    // per group. Starts nothing. Throws std::runtime_error naming the implementation when the
    // factory gives no session; the factory's and the devices' exceptions pass through.
    CaptureSession(const CaptureSessionInitializer& initializer, const boost::intrusive_ptr<ICaptureFactory>& factory);

    // ImplNames::QUOLIN.
    std::string GetImplName() const override;
    // Subscribes observer (null: none), then starts every sub-session on the start thread and
    // returns at once. A previous start thread is joined first.
    void Start(ICaptureSessionObserver* observer) override;
    // Joins the start thread and stops every sub-session, in order. A further Start starts
    // nothing. When sub-sessions throw, every one is still stopped and the first exception
    // passes on. Inside a report the sub-sessions are stopped on the stop thread, and
    // their exceptions are logged at ERROR.
    void Stop() override;
    // The items of every sub-session, in sub-session order; empty after Stop.
    std::vector<boost::intrusive_ptr<Core::IRefCountable>> GetItems() override;

    // The sub-sessions' reports.
    void OnStarted(const ICaptureSessionObservable* session,
                   const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>& audio,
                   const boost::intrusive_ptr<IStreamProvider<Proc::IStreamVideo>>& video) override;
    void OnError(const ICaptureSessionObservable* session, ErrorType error) override;
    void OnStopped(const ICaptureSessionObservable* session) override;

private:
    using SubSessions = std::vector<boost::intrusive_ptr<ICaptureSession>>;

    ~CaptureSession() override;

    void StartSubSessions();
    // Whether this thread is delivering a report of a sub-session to this session now.
    bool InsideReport() const;
    // Returns once no start thread runs. Two callers at once both wait: one joins it, the
    // other waits for that join. Throws std::system_error (resource deadlock) on the start
    // thread, naming caller ("Stop").
    void JoinStartThread(const char* caller);
    void ForgetStartThread();

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED_WITH_CALLS(refCount, calls)

    IncomingCalls calls;
    std::mutex stateMutex;
    std::set<std::string> launchedNames;      // guarded by stateMutex
    std::set<std::string> stoppedNames;       // guarded by stateMutex
    std::set<std::string> pendingStartNames;  // guarded by stateMutex
    SubSessions subSessions;                  // guarded by stateMutex; one per name, in name order
    SubSessions stoppedSessions;              // guarded by stateMutex; left on destruction
    boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>> audioProvider;  // guarded by stateMutex
    boost::intrusive_ptr<IStreamProvider<Proc::IStreamVideo>> videoProvider;  // guarded by stateMutex
    std::thread startThread;                  // guarded by stateMutex; joined outside it
    // guarded by stateMutex: the start thread's id, from its start until it has been joined
    // (also while another thread joins it) or detached
    std::thread::id startThreadId;
    std::condition_variable startThreadJoined;  // with stateMutex: startThreadId was cleared
    // guarded by stateMutex: stops the sub-sessions for a Stop made inside a report; joined
    // by a later Stop or the destruction, or detached by a destruction inside a report
    std::thread stopThread;
};

// The capture-session factory the plug-in registers with the host.
boost::intrusive_ptr<ICaptureSession> CreateCaptureSession(const CaptureSessionInitializer& initializer,
                                                           const boost::intrusive_ptr<ICaptureFactory>& factory);

}  // namespace Quolin::Grabix
