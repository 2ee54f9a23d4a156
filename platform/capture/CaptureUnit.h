#pragma once

#include <boost/intrusive_ptr.hpp>

namespace Quolin::Grabix {

// A device with the settings to capture it with. A copy shares both objects.
template <class Device, class Settings>
struct CaptureUnit {
    boost::intrusive_ptr<Device> device;      // a device of the back end (a monitor's, or found by id)
    boost::intrusive_ptr<Settings> settings;  // null: the device's defaults
};

}  // namespace Quolin::Grabix
