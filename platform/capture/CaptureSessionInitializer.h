#pragma once

#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/capture/CaptureUnit.h"
#include "platform/capture/ICaptureDevice.h"
#include "platform/capture/ICaptureSettings.h"
#include "platform/capture/IChronometer.h"
#include "platform/capture/IEffectFactory.h"
#include "platform/media/MediaTypes.h"

namespace Quolin::Grabix {

using DeviceUnit = CaptureUnit<ICaptureDevice, ICaptureSettings>;

// What a capture session is built from. It refers to units and effectFactory without
// copying them: it must not outlive them.
class CaptureSessionInitializer {
public:
    CaptureSessionInitializer(const std::vector<DeviceUnit>& units,
                              const boost::intrusive_ptr<const Proc::IEffectFactory>& effectFactory,
                              const std::shared_ptr<const Time::IChronometer>& chronometer, Proc::PixFmt pixFmt);
    ~CaptureSessionInitializer();

    const std::vector<DeviceUnit>& units;
    const boost::intrusive_ptr<const Proc::IEffectFactory>& effectFactory;
    const std::shared_ptr<const Time::IChronometer> chronometer;
    const Proc::PixFmt pixFmt;
};

}  // namespace Quolin::Grabix
