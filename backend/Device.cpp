/*
 * Defines the names that tie the back end together: implementation names, which also serve as the
 * prefix of device ids, and the keys of the settings tree. Device's out-of-line members create a
 * device and split its id again.
 */
#include "backend/Device.h"

#include "backend/CaptureBackend.h"

namespace Quolin::Backend {

const std::string ImplName::TEST = "test";
const std::string ImplName::V4L2 = "v4l2";
const std::string ImplName::ALSA = "alsa";
const std::string ImplName::PULSE = "pulse";
const std::string ImplName::X11 = "x11";
const std::string ImplName::PIPEWIRE = "pipewire";
const std::string ImplName::PORTAL = "portal";

const std::string SettingKeys::WIDTH = "width";
const std::string SettingKeys::HEIGHT = "height";
const std::string SettingKeys::FRAME_RATE_NUM = "frame_rate_num";
const std::string SettingKeys::FRAME_RATE_DEN = "frame_rate_den";
const std::string SettingKeys::PIXEL_FORMAT = "pixel_format";

boost::intrusive_ptr<Device> Device::Create(Description description)
{
    return new Device(std::move(description));
}

std::string Device::Address() const
{
    // Splits at the first colon, so "alsa:hw:0" gives "hw:0"; an id without a colon gives "".
    const std::string::size_type colon = description.id.find(':');
    return colon == std::string::npos ? std::string() : description.id.substr(colon + 1);
}

}  // namespace Quolin::Backend
