#pragma once
// SessionReports: the observer a host starts a capture session with (ICaptureSession::Start),
// which hands the host the session's reports. The started report is called on the reporting
// thread, inside the report, as the capture streams must be made there to receive the first
// frames; errors (as words, ErrorText) and the stop are posted to the host's Qt thread.
//
//   HostSupport::SessionReports::Calls calls;
//   calls.started = [&](const auto& audio, const auto& video) {   // a back-end thread
//       auto stream = audio->CreateStream("encoder", nullptr);
//       stream->SetTimeShift(line);
//       poster.Post([&, stream] { Record(stream); });             // the rest on the Qt thread
//   };
//   calls.failed = [&](const std::string& why, auto) { Say(why); };  // the Qt thread
//   HostSupport::SessionReports reports(poster, calls);
//   session->Start(&reports);
//
// Threads: started runs on the thread that delivers the report; failed and stopped on the
// poster's thread. The object must outlive the session's reports (stop or release the session
// first). A call posted runs with its own copy of the host's function, unless the poster has
// gone first.

#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "hostsupport/Poster.h"
#include "interfaces/ICaptureSession.h"

namespace Quolin::HostSupport {

class SessionReports final : public Grabix::ICaptureSessionObserver {
public:
    using AudioProvider = boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>;
    using VideoProvider = boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>;

    struct Calls {
        // On the reporting thread; either provider may be null. May come more than once.
        std::function<void(const AudioProvider& audio, const VideoProvider& video)> started;
        // Posted: the failing session's words and its error type.
        std::function<void(const std::string& why, ErrorType error)> failed;
        // Posted: every part of the session has stopped.
        std::function<void()> stopped;
    };

    SessionReports(const Poster& poster, Calls calls) : poster(poster), calls(std::move(calls)) {}

    void OnStarted(const Grabix::ICaptureSessionObservable* session, const AudioProvider& audio,
                   const VideoProvider& video) override;
    void OnError(const Grabix::ICaptureSessionObservable* session, ErrorType error) override;
    void OnStopped(const Grabix::ICaptureSessionObservable* session) override;

private:
    const Poster& poster;
    const Calls calls;
};

}  // namespace Quolin::HostSupport
