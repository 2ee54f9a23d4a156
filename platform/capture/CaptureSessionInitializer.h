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
    // The units to capture and the effects for the back end to apply (null: none; the
    // reference back end applies none). The plug-in's composite session passes on neither a
    // chronometer nor a pixel format to the back end: give nullptr and PixFmt::NONE.
    CaptureSessionInitializer(const std::vector<DeviceUnit>& units,
                              const boost::intrusive_ptr<const Proc::IEffectFactory>& effectFactory,
                              const std::shared_ptr<const Time::IChronometer>& chronometer, Proc::PixFmt pixFmt);
    ~CaptureSessionInitializer();

    const std::vector<DeviceUnit>& units;  // refers to the caller's
    const boost::intrusive_ptr<const Proc::IEffectFactory>& effectFactory;  // refers to the caller's
    const std::shared_ptr<const Time::IChronometer> chronometer;
    const Proc::PixFmt pixFmt;
};

}  // namespace Quolin::Grabix
