/*
 * Both overloads try the failure's own words first and fall back to a fixed phrase, the first by
 * rethrowing the exception, the second by asking the session.
 */
#include "hostsupport/ErrorText.h"

namespace Quolin::HostSupport {

std::string ErrorText(const std::exception_ptr& error, const std::string& otherwise)
{
    if (!error) return otherwise;
    try {
        // An exception_ptr can only be read by rethrowing it; a thrown int, say, lands in the
        // catch-all and gives otherwise.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
    }
    return otherwise;
}

std::string ErrorText(const Grabix::ICaptureSessionObservable* failing, Grabix::ICaptureSessionObserver::ErrorType error)
{
    // With failing null, or its text empty, the type alone decides.
    if (failing) {
        std::string text = failing->GetErrorText();
        if (!text.empty()) return text;
    }
    switch (error) {
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST:
        return "a device went away";
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_BUSY:
        return "a device is in use by another program";
    case Grabix::ICaptureSessionObserver::ERROR_DEVICE_FAILED:
        return "a device failed";
    default:
        return "capture failed";
    }
}

}  // namespace Quolin::HostSupport
