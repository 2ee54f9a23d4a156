#pragma once
// A capture-session observer that writes down every report, with the thread it came on, and
// keeps the providers of the last OnStarted; tests wait for a number of reports, and may act
// inside each report as a host would.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/ICaptureSession.h"

namespace Quolin::Test {

class SessionRecorder : public Grabix::ICaptureSessionObserver {
public:
    struct Report {
        std::string what;  // "started", "error", "stopped"
        std::thread::id thread;
        ErrorType error = ERROR_UNKNOWN;
    };

    void OnStarted(const Grabix::ICaptureSessionObservable*,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>>& audio,
                   const boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>>& video) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            audioProvider = audio;
            videoProvider = video;
        }
        Add({"started", std::this_thread::get_id()});
    }
    void OnError(const Grabix::ICaptureSessionObservable*, ErrorType error) override
    {
        Add({"error", std::this_thread::get_id(), error});
    }
    void OnStopped(const Grabix::ICaptureSessionObservable*) override { Add({"stopped", std::this_thread::get_id()}); }

    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, std::chrono::seconds(20), [&] { return reports.size() >= count; });
    }
    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    // What came, in order: "started", "error", "stopped".
    std::vector<std::string> Kinds()
    {
        std::vector<std::string> kinds;
        for (const Report& report : Reports()) kinds.push_back(report.what);
        return kinds;
    }

    boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamAudio>> audioProvider;  // set by OnStarted
    boost::intrusive_ptr<Grabix::IStreamProvider<Proc::IStreamVideo>> videoProvider;
    // Runs inside every report, on its thread, after the report is written down; set
    // before the session starts.
    std::function<void(const Report&)> action;

private:
    void Add(Report report)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(report);
            grown.notify_all();
        }
        if (action) action(report);
    }

    std::mutex mutex;
    std::condition_variable grown;
    std::vector<Report> reports;  // guarded by mutex
};

// Reads a provider's stream until it gives nothing (at most a thousand frames); whether it
// ended then: a stream whose producer stopped ends instead of waiting for frames.
template <class Stream>
bool EndsAfterReading(Stream& stream)
{
    for (int i = 0; i < 1000 && stream.GetData(); ++i) {
    }
    return stream.IsTerminated();
}

}  // namespace Quolin::Test
