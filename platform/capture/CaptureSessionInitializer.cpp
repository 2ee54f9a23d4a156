/*
 * Fills a session's inputs by member initialisation alone, taking a share in the clock's
 * ownership.
 */
#include "platform/capture/CaptureSessionInitializer.h"

namespace Quolin::Grabix {

// Passing effectFactory as a pointer to non-const converts it to a temporary, which the stored
// reference would outlive.
CaptureSessionInitializer::CaptureSessionInitializer(
    const std::vector<DeviceUnit>& units, const boost::intrusive_ptr<const Proc::IEffectFactory>& effectFactory,
    const std::shared_ptr<const Time::IChronometer>& chronometer, Proc::PixFmt pixFmt)
    : units(units), effectFactory(effectFactory), chronometer(chronometer), pixFmt(pixFmt)
{
}

CaptureSessionInitializer::~CaptureSessionInitializer() = default;

}  // namespace Quolin::Grabix
