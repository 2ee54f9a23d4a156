#pragma once
// SoundSessions: the capture sessions of the sound sources after the first (--audio given more
// than once). A session offers one audio provider, so each further source is captured by a
// composite session of its own, beside the one of the video and the first source; all are
// started together, and each one's reports reach the recorder with the source's index.
//
//   SoundSessions sessions(registry, backEnd, {started, failed});
//   sessions.Add(1, microphone);  // before Start; index as in Options::audioSources
//   sessions.Start();             // started(1, provider) on the session's reporting thread
//   ...
//   sessions.Stop();              // every session, before the devices may go
//
// Threads: Add, Start, Stop and the destructor on the host's main thread; the reports come on
// the sessions' threads (started must make its capture streams there: the session pushes
// frames once the report returns). Stop waits for the sessions, as ICaptureSession::Stop does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "backend/CaptureBackend.h"
#include "hostsupport/ErrorText.h"
#include "hostsupport/Registry.h"
#include "interfaces/ICaptureSession.h"

namespace Quolin::Host {

class SoundSessions {
public:
    struct Reports {
        // The session of source index has started: its sound comes from provider.
        std::function<void(size_t index, const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& provider)>
            started;
        // The session of source index failed; text says how.
        std::function<void(size_t index, const std::string& text)> failed;
    };

    SoundSessions(HostSupport::Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd, Reports reports);
    // Stops what runs.
    ~SoundSessions();
    SoundSessions(const SoundSessions&) = delete;
    SoundSessions& operator=(const SoundSessions&) = delete;

    // A session for source index on device; throws what the registry's factory throws.
    void Add(size_t index, const boost::intrusive_ptr<Grabix::ICaptureDevice>& device);
    void Start();
    void Stop();
    size_t Count() const { return sessions.size(); }

private:
    struct Session final : Grabix::ICaptureSessionObserver {
        Session(SoundSessions& owner, size_t index) : owner(owner), index(index) {}
        void OnStarted(const Grabix::ICaptureSessionObservable*,
                       const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                       const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>&) override
        {
            owner.reports.started(index, audio);
        }
        void OnError(const Grabix::ICaptureSessionObservable* failing, ErrorType error) override
        {
            owner.reports.failed(index, HostSupport::ErrorText(failing, error));
        }
        void OnStopped(const Grabix::ICaptureSessionObservable*) override {}

        SoundSessions& owner;
        const size_t index;
        boost::intrusive_ptr<Grabix::ICaptureSession> session;
    };

    HostSupport::Registry& registry;
    const boost::intrusive_ptr<Backend::IBackendFactory> backEnd;
    const Reports reports;
    std::vector<std::unique_ptr<Session>> sessions;
};

}  // namespace Quolin::Host
