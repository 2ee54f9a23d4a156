#pragma once

#include <boost/intrusive_ptr.hpp>

namespace Quolin::Grabix {

// A device with the settings to capture it with. A copy shares both objects.
template <class Device, class Settings>
struct CaptureUnit {
    boost::intrusive_ptr<Device> device;
    boost::intrusive_ptr<Settings> settings;
};

}  // namespace Quolin::Grabix
