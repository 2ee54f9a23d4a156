/*
 * Builds one capture session per added sound source and ties each to its index, so that one pair
 * of report functions can serve them all. Add wraps the device in a one-unit initializer and keeps
 * the result; Start passes every entry to its own session as the observer; Stop walks the same
 * list.
 */
#include "host/SoundSessions.h"

#include "platform/capture/CaptureSessionInitializer.h"

namespace Quolin::Host {

SoundSessions::SoundSessions(HostSupport::Registry& registry, boost::intrusive_ptr<Backend::IBackendFactory> backEnd, Reports reports)
    : registry(registry), backEnd(std::move(backEnd)), reports(std::move(reports))
{
}

// After an explicit Stop, each session meets a second one here.
SoundSessions::~SoundSessions() { Stop(); }

void SoundSessions::Add(size_t index, const boost::intrusive_ptr<Grabix::ICaptureDevice>& device)
{
    const std::vector<Grabix::DeviceUnit> units{{device, Grabix::ICaptureSettings::Create(Core::Property("settings"))}};
    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    const Grabix::CaptureSessionInitializer initializer(units, noEffects, nullptr, Proc::PixFmt::NONE);
    // The entry joins the list only once the factory has returned, so a throw leaves the earlier
    // sessions as they were.
    auto session = std::make_unique<Session>(*this, index);
    session->session = registry.CreateCaptureSession(initializer, backEnd);
    sessions.push_back(std::move(session));
}

void SoundSessions::Start()
{
    // The observer is a raw pointer to the heap entry, which stays put when the vector grows.
    for (const auto& each : sessions) each->session->Start(each.get());
}

void SoundSessions::Stop()
{
    // Each unsubscribes its observer only as it goes: stopped here, the sessions report no more.
    for (const auto& each : sessions) {
        if (each->session) each->session->Stop();
    }
}

}  // namespace Quolin::Host
