#pragma once
// Capture sessions: running captures of a set of devices, reporting started (with one audio
// and one video stream provider), errors and stopped.
//
//   session->Start(&observer);   // returns at once; reports arrive on back-end threads
//   ...                          // observer.OnStarted(session, audioProvider, videoProvider)
//   ...                          // observer.OnError(failing, type): failing->GetErrorText()
//   session->Stop();             // observer.OnStopped(session) follows
//
// A host gets the plug-in's composite session from the factory Registrator registers
// (ICaptureRegistry::CreateCaptureSession). It groups the capture units by the implementation
// of their devices ("test", "pulse", ...), asks the back end for one session per group and
// runs them together:
// - OnStarted (the composite, one audio and one video provider, either may be null)
//   whenever a group's started report leaves no group's start awaited. An error ends the
//   wait, so after an OnError the next group to start gives OnStarted at once, and a group
//   that reports started again gives it again: OnStarted may come more than once, each time
//   with the latest providers the groups gave. When the only group offers sound and no
//   pictures, the video provider draws that sound (StreamProviderAudioHistogram: 520x390
//   pictures on a time line of their own).
// - OnError (the group's own session, its ErrorType) for every error of a group; the words
//   are that session's GetErrorText, asked inside the report. The composite stops nothing:
//   a device that failed while read has its streams ended, and the others go on.
// - OnStopped (the composite) once every group it started has stopped.
// The composite's Start, Stop and the back end's exceptions are those described below.
//
// Threads (the composite):
// - Start, Stop and GetItems come from the host's threads, Start not on two at once.
//   Start subscribes the observer and starts the groups on a start thread of the
//   session's own; it returns at once.
// - Reports come one at a time, on a back-end thread, on the start thread (a group that
//   reports from inside its Start) or on the thread that calls Stop; observers are called on
//   that thread, with no lock of the session's held.
// - Stop from inside a report is deferred: the groups are stopped on a stop thread of the
//   session's own and Stop returns at once; OnStopped comes from there. Stop on the start
//   thread itself (from an observer that the start thread is calling) throws
//   std::system_error (resource deadlock) and changes nothing: post the Stop to another
//   thread. Elsewhere Stop returns once every group has been stopped; their OnStopped come
//   before or after.
//
// Lifetime:
// - The host holds the session; the observer is not owned and must outlive the session's
//   reports (until OnStopped, or until the session is released).
// - Releasing the last reference stops as Stop does and waits for reports under way on other
//   threads; released inside a report (an observer dropping it there), the session goes when
//   that report is over. A session runs once: after Stop, a further Start starts nothing.
// - Release the consumers of its streams first (stop the encoder): a stopped session ends
//   its streams, so that what reads them finishes.
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/IRefCountable.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

class ICaptureSessionObservable;

// What a session tells its observers; the overview says on which threads.
class QUOLIN_INTERFACE ICaptureSessionObserver {
public:
    // Values come from the back end and are passed on unchanged.
    enum ErrorType { ERROR_UNKNOWN = 0, ERROR_DEVICE_FAILED = 1, ERROR_DEVICE_LOST = 2, ERROR_DEVICE_BUSY = 3 };

    virtual ~ICaptureSessionObserver() = default;
    // Capturing has started. Either provider may be null (no device of that kind). Make the
    // capture streams of the providers here, before returning, so that they receive the
    // first frames; the providers live as long as somebody holds them.
    virtual void OnStarted(const ICaptureSessionObservable* session,
                           const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>& audioProvider,
                           const boost::intrusive_ptr<IStreamProvider<Proc::IStreamVideo>>& videoProvider) = 0;
    // session, the part that failed, says in words what went wrong: session->GetErrorText(),
    // asked here.
    virtual void OnError(const ICaptureSessionObservable* session, ErrorType error) = 0;
    // Capturing has stopped: every stream of the providers has ended.
    virtual void OnStopped(const ICaptureSessionObservable* session) = 0;
};

// What reports: a session, and (to the observers of a composite session's errors) the part of
// it that failed.
class QUOLIN_INTERFACE ICaptureSessionObservable
    : public Core::EventHandlerList<ICaptureSessionObserver, Core::SyncExecutePolicy> {
public:
    // The implementation behind the session.
    virtual std::string GetImplName() const = 0;
    // What went wrong, in words, for the last OnError this session reported ("v4l2:/dev/video0:
    // cannot open: Device or resource busy"); empty when it has none, and by default: a
    // session that has no words for its errors need not answer it. Any thread, also from
    // inside the OnError report; the error type alone is what the report carries.
    virtual std::string GetErrorText() const { return std::string(); }
};

class QUOLIN_INTERFACE ICaptureSession : public virtual Core::IRefCountable, public virtual ICaptureSessionObservable {
public:
    // Subscribes observer (null: none) and starts capturing; returns at once. The reports
    // follow on other threads (see the overview).
    virtual void Start(ICaptureSessionObserver* observer) = 0;
    // Stops capturing: the devices close and their streams end; OnStopped follows once
    // every part has stopped. From inside a report it returns at once and the stop goes on
    // elsewhere; on the composite's start thread it throws std::system_error. Exceptions of
    // the back end's Stop pass on, after every part was asked to stop.
    virtual void Stop() = 0;
    // What the session captures, as the back end lists it; empty after Stop.
    virtual std::vector<boost::intrusive_ptr<Core::IRefCountable>> GetItems() = 0;

protected:
    ICaptureSession() = default;
    ~ICaptureSession() override = default;
};

}  // namespace Quolin::Grabix
