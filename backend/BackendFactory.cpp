/*
 * Answers a host's requests by passing them on to the back end's monitors, sessions and device
 * catalogue. FindDevice leaves the outcome of its look-up in lastMissing and WhyAbsent takes it
 * from there, so the two share one slot under one mutex.
 */
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/BackendSession.h"
#include "backend/CaptureBackend.h"
#include "backend/DeviceCatalog.h"
#include "backend/DeviceMonitors.h"

namespace Quolin::Backend {

namespace {

class BackendFactory final : public virtual IBackendFactory {
public:
    boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateFirstDeviceMonitor(const std::string& implName) override
    {
        return CreateVideoDeviceMonitor(implName);
    }

    boost::intrusive_ptr<Grabix::IDeviceMonitor> CreateSecondDeviceMonitor(const std::string& implName) override
    {
        return CreateAudioDeviceMonitor(implName);
    }

    boost::intrusive_ptr<Grabix::ICaptureSession> CreateSession(const Grabix::CaptureSessionInitializer& initializer,
                                                                const std::string& implName) override
    {
        return BackendSession::Create(initializer.units, implName);
    }

    boost::intrusive_ptr<Grabix::ICaptureDevice> FindDevice(const std::string& id) override
    {
        std::string problem;
        // Looked up before the lock is taken, so a slow look-up keeps no other caller waiting; the
        // last one to finish sets the slot.
        boost::intrusive_ptr<Device> found = Catalog::Find(id, problem);
        std::lock_guard<std::mutex> lock(mutex);
        // A device found empties the slot, even of what a look-up of another id left there.
        lastMissing = found ? std::nullopt : std::optional<std::pair<std::string, std::string>>({id, problem});
        return found;
    }

    std::string WhyAbsent(const std::string& id) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (lastMissing && lastMissing->first == id) {
                std::string problem = std::move(lastMissing->second);
                // An explanation is handed out once; asked again about the same id, WhyAbsent
                // looks afresh.
                lastMissing.reset();
                return problem;
            }
        }
        std::string problem;
        // Still empty here if the look-up gave no reason for the absence.
        return Catalog::Find(id, problem) ? "" : problem;
    }

private:
    std::mutex mutex;
    // The id of the last look-up that found nothing, and what it found missing. guarded by mutex
    std::optional<std::pair<std::string, std::string>> lastMissing;
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

}  // namespace

boost::intrusive_ptr<IBackendFactory> CreateBackendFactory()
{
    return new BackendFactory();
}

}  // namespace Quolin::Backend
