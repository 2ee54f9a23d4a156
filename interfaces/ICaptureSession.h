#pragma once
// Capture sessions: running captures of a set of devices, reporting started (with one audio
// and one video stream provider), errors and stopped.
//
//   session->Start(&observer);   // returns at once; reports arrive on back-end threads
//   ...                          // observer.OnStarted(session, audioProvider, videoProvider)
//   ...                          // observer.OnError(failing, type): failing->GetErrorText()
//   session->Stop();             // observer.OnStopped(session) follows
//
// A composite session passes on the reports of the sessions it groups with the reporting
// session as it is, so that its words for an error are asked of the session that failed.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/IRefCountable.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

class ICaptureSessionObservable;

class QUOLIN_INTERFACE ICaptureSessionObserver {
public:
    // Values come from the back end and are passed on unchanged.
    enum ErrorType { ERROR_UNKNOWN = 0, ERROR_DEVICE_FAILED = 1, ERROR_DEVICE_LOST = 2, ERROR_DEVICE_BUSY = 3 };

    virtual ~ICaptureSessionObserver() = default;
    virtual void OnStarted(const ICaptureSessionObservable* session,
                           const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>& audioProvider,
                           const boost::intrusive_ptr<IStreamProvider<Proc::IStreamVideo>>& videoProvider) = 0;
    virtual void OnError(const ICaptureSessionObservable* session, ErrorType error) = 0;
    virtual void OnStopped(const ICaptureSessionObservable* session) = 0;
};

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
    // Subscribes observer (null: none) and starts capturing; returns at once.
    virtual void Start(ICaptureSessionObserver* observer) = 0;
    virtual void Stop() = 0;
    // What the session captures, as the back end lists it.
    virtual std::vector<boost::intrusive_ptr<Core::IRefCountable>> GetItems() = 0;

protected:
    ICaptureSession() = default;
    ~ICaptureSession() override = default;
};

}  // namespace Quolin::Grabix
