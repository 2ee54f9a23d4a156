#pragma once
// The words of the errors a host is given: an exception the encoder reports
// (IProcessingEvents::OnError), and a session's error type when the failing session has no
// words of its own (ICaptureSessionObservable::GetErrorText).
//
//   void OnError(std::exception_ptr error) override { Say(HostSupport::ErrorText(error)); }
//
// Threads: any.

#include <exception>
#include <string>

#include "interfaces/ICaptureSession.h"

namespace Quolin::HostSupport {

// What error says (std::exception::what), or otherwise for one that is no std::exception.
std::string ErrorText(const std::exception_ptr& error, const std::string& otherwise = "the recording failed");

// A session's words for its error: failing->GetErrorText(), or words for the type when it has
// none ("a device went away"). Ask it inside the OnError report.
std::string ErrorText(const Grabix::ICaptureSessionObservable* failing, Grabix::ICaptureSessionObserver::ErrorType error);

}  // namespace Quolin::HostSupport
