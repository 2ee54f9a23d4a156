#pragma once
// The reference capture back end: the capture factory a host hands to the capture plug-in.
//
// It captures, on libavdevice and libavformat (PulseAudio sources on libpulse):
//   test:pattern       a generated moving picture (1280x720 at 30 fps unless set otherwise)
//   test:tone          a generated 48 kHz stereo sine
//   v4l2:/dev/videoN   a camera, with the modes its driver reports
//   alsa:hw:N          an ALSA capture card
//   pulse:NAME         a PulseAudio source (monitor sources included)
//   x11:DISPLAY        the X11 screen, when that display is reachable
// and, on libpipewire and the desktop portal:
//   pipewire:NAME      a PipeWire camera, screen cast or microphone node; NAME.monitor what a
//                      sink plays; pipewire:#SERIAL a node by its serial
//   portal:screen      the screen through the desktop portal's ScreenCast (Wayland desktops)
// Devices of one implementation ("test", "v4l2", "alsa", "pulse", "x11", "pipewire", "portal")
// share one session.
//
//   auto factory = Backend::CreateBackendFactory();
//   auto device = factory->FindDevice("test:pattern");
//   Core::Property values("settings");
//   values.SetChild(Backend::SettingKeys::WIDTH, 1920);
//   values.SetChild(Backend::SettingKeys::HEIGHT, 1080);
//   units.push_back({device, Grabix::ICaptureSettings::Create(values)});
//   // ... a session made through the plug-in's registered factory, over this factory
//
// Sessions (CreateSession, one per implementation; the plug-in's composite session asks for
// them) open their devices on a thread of their own and read each device on a thread of its
// own, pushing its frames into a splitter made through the plug-in. They report OnStarted
// once every device is open (with one audio and one video provider, null for a kind without
// a device), OnError for a device that cannot be opened (ERROR_DEVICE_BUSY, else
// ERROR_DEVICE_FAILED) or fails while read (ERROR_DEVICE_LOST when it went away; its
// splitter stops, so that its streams end), with the words in GetErrorText, and OnStopped
// once after Stop. A session runs once.
//
// The two device monitors (CreateFirstDeviceMonitor: video devices; CreateSecondDeviceMonitor:
// audio devices) learn of changes from the kernel's device events, PulseAudio's sources and
// PipeWire's nodes, list their devices afresh and report the difference, removals first.
// GetDevices ignores its selector.
//
// Threads: the factory's operations may be called from any thread. A session's reports come
// one at a time from its threads, OnStopped from the thread that ends it (inside Stop, or
// after a Stop made inside a report, from the session's thread once that report is over).
// A monitor reports on a thread of its own, one report at a time; do not release a monitor's
// last reference from inside its report.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/ICaptureFactory.h"
#include "platform/capture/ICaptureDevice.h"

namespace Quolin::Backend {

// The keys of a capture unit's settings tree (ICaptureSettings::GetProperty). Every key is
// optional; a device uses its own default for what is not set.
struct SettingKeys {
    static const std::string WIDTH;           // int: picture width
    static const std::string HEIGHT;          // int: picture height
    static const std::string FRAME_RATE_NUM;  // 64-bit: frame rate numerator
    static const std::string FRAME_RATE_DEN;  // 64-bit: frame rate denominator
    static const std::string PIXEL_FORMAT;    // string: FFmpeg's name of the pixel format to deliver
};

// The reference back end's factory: the ICaptureFactory a host hands to the plug-in, with a
// look-up of its devices by the identifiers above.
class IBackendFactory : public virtual Grabix::ICaptureFactory {
public:
    // The device called id if it is present now, else null. Looks the device up directly
    // (it opens nothing), so it also finds devices a monitor has not listed yet.
    virtual boost::intrusive_ptr<Grabix::ICaptureDevice> FindDevice(const std::string& id) = 0;
    // Why FindDevice(id) finds nothing now, in one line that names the device and what is
    // missing ("pipewire:cam: no PipeWire daemon: ..."); "" when there is no more to say than
    // that no such device is present. Asked right after FindDevice(id) found nothing, it says
    // what that look-up found without asking again (a portal that does not answer is waited
    // for once).
    virtual std::string WhyAbsent(const std::string& id) = 0;

protected:
    ~IBackendFactory() override = default;
};

// A new factory of the reference back end, holding the one reference of the result. Any
// thread; several may live at once.
boost::intrusive_ptr<IBackendFactory> CreateBackendFactory();

}  // namespace Quolin::Backend
