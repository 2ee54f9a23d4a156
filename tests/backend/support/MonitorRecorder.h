#pragma once
// A device-monitor observer that writes down what it hears: "+id" for an added device,
// "-id" for a removed one, in order; tests wait for a report with a time-out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/IDeviceMonitor.h"

namespace Quolin::Test {

class MonitorRecorder : public Grabix::IDeviceMonitorObserver {
public:
    void OnDeviceAdded(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device) override
    {
        Record("+" + device->GetId());
    }
    void OnDeviceRemoved(const boost::intrusive_ptr<Grabix::ICaptureDevice>& device) override
    {
        Record("-" + device->GetId());
    }

    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, TIMEOUT, [&] { return reports.size() >= count; });
    }
    bool WaitFor(const std::string& report)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, TIMEOUT,
                              [&] { return std::find(reports.begin(), reports.end(), report) != reports.end(); });
    }
    std::vector<std::string> Reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    static constexpr std::chrono::seconds TIMEOUT{20};

    void Record(const std::string& report)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(report);
        grown.notify_all();
    }

    std::mutex mutex;
    std::condition_variable grown;
    std::vector<std::string> reports;  // guarded by mutex
};

}  // namespace Quolin::Test
