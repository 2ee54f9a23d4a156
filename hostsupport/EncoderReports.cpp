/*
 * Each handler runs on the thread that reports, copies the host's function and the report's values
 * into a closure, and returns once that is queued, so a slow host does not hold up the encoder.
 */
#include "hostsupport/EncoderReports.h"

#include "hostsupport/ErrorText.h"

namespace Quolin::HostSupport {

void EncoderReports::OnError(std::exception_ptr error)
{
    // An empty function is not posted: calling it later would throw std::bad_function_call in the
    // event loop.
    if (!calls.failed) return;
    // The words are taken here: the exception is the encoder's until the report returns.
    poster.Post([call = calls.failed, why = ErrorText(error)] { call(why); });
}

void EncoderReports::OnStarted()
{
    if (calls.started) poster.Post(calls.started);
}

void EncoderReports::OnProgress(long long duration, long long bytes)
{
    if (calls.progress) poster.Post([call = calls.progress, duration, bytes] { call(duration, bytes); });
}

void EncoderReports::OnStreamEnded(int streamIndex, long long frames)
{
    if (calls.streamEnded) poster.Post([call = calls.streamEnded, streamIndex, frames] { call(streamIndex, frames); });
}

void EncoderReports::OnStopping()
{
    if (calls.stopping) poster.Post(calls.stopping);
}

void EncoderReports::OnFinished()
{
    if (calls.finished) poster.Post(calls.finished);
}

}  // namespace Quolin::HostSupport
