#pragma once
// EncoderReports: the report sink an encoder is made with (Encoder::Create), which posts each
// report to the host's Qt thread (a Poster) and calls there what the host gave for it. A host
// gives only the calls it wants; the others are not posted. An error arrives as its words.
//
//   HostSupport::EncoderReports::Calls calls;
//   calls.finished = [this] { Done(); };
//   calls.failed = [this](const std::string& why) { Fail(why); };
//   HostSupport::EncoderReports reports(poster, calls);
//   auto encoder = Grabix::Encoder::Create(&reports);
//
// Threads: the encoder's threads report; the calls run on the poster's thread. The object must
// outlive the encoder (release the encoder first). A call posted runs with its own copy of the
// host's function, also when the object has gone meanwhile, unless the poster went first.

#include <exception>
#include <functional>
#include <string>

#include "hostsupport/Poster.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::HostSupport {

class EncoderReports final : public Proc::IProcessingEvents {
public:
    struct Calls {
        std::function<void()> started;                                 // the file's header is written
        std::function<void(long long duration, long long bytes)> progress;  // us written, the file's size
        std::function<void(int stream, long long frames)> streamEnded;  // audio first, when given
        std::function<void()> stopping;                                // the file is being finished
        std::function<void()> finished;                                // the file is complete and closed
        std::function<void(const std::string& why)> failed;            // the recording failed (ErrorText)
    };

    EncoderReports(const Poster& poster, Calls calls) : poster(poster), calls(std::move(calls)) {}

    void OnError(std::exception_ptr error) override;
    void OnStarted() override;
    void OnProgress(long long duration, long long bytes) override;
    void OnStreamEnded(int streamIndex, long long frames) override;
    void OnStopping() override;
    void OnFinished() override;

private:
    const Poster& poster;
    const Calls calls;
};

}  // namespace Quolin::HostSupport
