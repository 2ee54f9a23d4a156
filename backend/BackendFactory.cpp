/*
 * Turns the host's factory calls into calls on the back end's monitors, session class and device
 * catalogue. It keeps nothing but its reference count, so calls do not depend on one another or on
 * their order. The monitor called first is the video one and the second the audio one.
 */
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
        return Catalog::Find(id);
    }

    std::string WhyAbsent(const std::string& id) override
    {
        std::string problem;
        // Looks the device up afresh, so the answer describes this moment and not an earlier
        // FindDevice. The text stays empty when the lookup fails without giving a reason.
        return Catalog::Find(id, problem) ? "" : problem;
    }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

}  // namespace

boost::intrusive_ptr<IBackendFactory> CreateBackendFactory()
{
    return new BackendFactory();
}

}  // namespace Quolin::Backend
