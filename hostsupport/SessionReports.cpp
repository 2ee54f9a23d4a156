#include "hostsupport/SessionReports.h"

#include "hostsupport/ErrorText.h"

namespace Quolin::HostSupport {

void SessionReports::OnStarted(const Grabix::ICaptureSessionObservable*, const AudioProvider& audio,
                               const VideoProvider& video)
{
    if (calls.started) calls.started(audio, video);
}

void SessionReports::OnError(const Grabix::ICaptureSessionObservable* session, ErrorType error)
{
    if (!calls.failed) return;
    // The failing session's words, asked while the report lasts.
    poster.Post([call = calls.failed, why = ErrorText(session, error), error] { call(why, error); });
}

void SessionReports::OnStopped(const Grabix::ICaptureSessionObservable*)
{
    if (calls.stopped) poster.Post(calls.stopped);
}

}  // namespace Quolin::HostSupport
