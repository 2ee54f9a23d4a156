/*
 * Turns a device and its settings into an InputPlan, and throws a DeviceError for sizes, rates and
 * pixel formats that cannot be used. InputPlan::For first gathers what is wanted of a video device
 * in ReadVideoSettings, where explicit settings replace the device's default mode, and then
 * branches on the implementation name to fill in the plan. Generated devices carry everything in
 * their url, while camera and X11 devices pass size and rate on as FFmpeg options through
 * AddVideoOptions.
 */
#include "backend/InputPlan.h"

#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "backend/CaptureBackend.h"
#include "backend/DeviceError.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;

namespace {

constexpr int AUDIO_SAMPLE_RATE = 48000;
constexpr int AUDIO_CHANNELS = 2;
constexpr int TONE_SAMPLES_PER_FRAME = 1024;

// Kept as a fraction, so that a rate such as 30000/1001 reaches FFmpeg exactly and not as a
// rounded decimal.
std::string RateText(const Core::Rational& rate)
{
    return std::to_string(rate.numerator()) + "/" + std::to_string(rate.denominator());
}

// Zero and an empty pixelFormat mean that nothing was chosen; AddVideoOptions then leaves the
// matching entry out.
struct RequestedVideo {
    unsigned width = 0;
    unsigned height = 0;
    Core::Rational frameRate{0};
    std::string pixelFormat;
};

RequestedVideo ReadVideoSettings(const Device& device, const Core::Property& settings)
{
    RequestedVideo requested;
    const DefaultMode& defaults = device.Describe().defaultMode;
    requested.width = defaults.width;
    requested.height = defaults.height;
    requested.frameRate = defaults.frameRate;
    const Core::Property* width = settings.FindChild(SettingKeys::WIDTH);
    const Core::Property* height = settings.FindChild(SettingKeys::HEIGHT);
    // The size counts only as a pair: a width without a height is ignored and the default size
    // stays.
    if (width && height) {
        // Tested before the casts below, since a negative number would turn into a huge unsigned
        // one.
        if (width->GetInt() <= 0 || height->GetInt() <= 0) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": picture size must be positive");
        }
        requested.width = static_cast<unsigned>(width->GetInt());
        requested.height = static_cast<unsigned>(height->GetInt());
    }
    const Core::Property* numerator = settings.FindChild(SettingKeys::FRAME_RATE_NUM);
    if (numerator) {
        const Core::Property* denominator = settings.FindChild(SettingKeys::FRAME_RATE_DEN);
        // A numerator alone is a whole rate, 25 meaning 25/1; a denominator alone is ignored.
        const long long den = denominator ? denominator->GetInt64() : 1;
        if (numerator->GetInt64() <= 0 || den <= 0) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": frame rate must be positive");
        }
        requested.frameRate = Core::Rational(numerator->GetInt64(), den);
    }
    if (const Core::Property* format = settings.FindChild(SettingKeys::PIXEL_FORMAT)) {
        requested.pixelFormat = format->GetString();
        // Unknown names stop here, so the same lookup in AddVideoOptions cannot give
        // AV_PIX_FMT_NONE, whose value -1 would read as no conversion.
        if (av_get_pix_fmt(requested.pixelFormat.c_str()) == AV_PIX_FMT_NONE) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED,
                              device.GetId() + ": unknown pixel format " + requested.pixelFormat);
        }
    }
    return requested;
}

void AddVideoOptions(InputPlan& plan, const RequestedVideo& requested)
{
    if (requested.width > 0 && requested.height > 0) {
        plan.options.emplace_back("video_size",
                                  std::to_string(requested.width) + "x" + std::to_string(requested.height));
    }
    if (requested.frameRate > 0) plan.options.emplace_back("framerate", RateText(requested.frameRate));
    // This is what pictures are converted to after decoding, so it is not asked of the device as
    // an option.
    if (!requested.pixelFormat.empty()) plan.targetPixelFormat = av_get_pix_fmt(requested.pixelFormat.c_str());
    // Copied even when zero, which leaves LibavInput to take the rate from the stream.
    plan.frameRate = requested.frameRate;
}

void AddAudioOptions(InputPlan& plan)
{
    plan.options.emplace_back("sample_rate", std::to_string(AUDIO_SAMPLE_RATE));
    plan.options.emplace_back("channels", std::to_string(AUDIO_CHANNELS));
}

}  // namespace

InputPlan InputPlan::For(const Device& device, const Core::Property& settings)
{
    InputPlan plan;
    const std::string& impl = device.GetImplName();
    const bool video = device.GetKind() == Grabix::DeviceKind::Video;
    RequestedVideo requested;
    // For sound, requested keeps its zeros, and video settings are neither read nor checked.
    if (video) requested = ReadVideoSettings(device, settings);

    if (impl == ImplName::TEST) {
        plan.formatName = "lavfi";
        plan.paced = true;
        if (video) {
            // testsrc2 moves in every frame (a sweeping gradient, moving shapes, a frame
            // counter), so that encoders have real work; its pictures depend only on the
            // frame number.
            const std::string format = requested.pixelFormat.empty() ? "yuv420p" : requested.pixelFormat;
            // 640 by 480 at 25 gives testsrc2=size=640x480:rate=25/1,format=yuv420p. The format is
            // made inside the filter graph, so targetPixelFormat stays -1 and nothing is converted
            // afterwards.
            plan.url = "testsrc2=size=" + std::to_string(requested.width) + "x" + std::to_string(requested.height) +
                       ":rate=" + RateText(requested.frameRate) + ",format=" + format;
            plan.frameRate = requested.frameRate;
        } else {
            // Two sines a fifth apart, one per channel, so that swapped channels show.
            plan.url = "aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=" +
                       std::to_string(AUDIO_SAMPLE_RATE) + ":nb_samples=" + std::to_string(TONE_SAMPLES_PER_FRAME) +
                       ",aformat=sample_fmts=s16:channel_layouts=stereo";
        }
    } else if (impl == ImplName::V4L2) {
        plan.formatName = "video4linux2";
        plan.url = device.Address();
        // Makes an empty read return at once, so that LibavInput::Read can look for a stop between
        // tries.
        plan.nonBlocking = true;
        AddVideoOptions(plan, requested);
    } else if (impl == ImplName::X11) {
        plan.formatName = "x11grab";
        plan.url = device.Address();
        AddVideoOptions(plan, requested);
    } else if (impl == ImplName::ALSA) {
        plan.formatName = "alsa";
        plan.url = device.Address();
        plan.nonBlocking = true;
        AddAudioOptions(plan);
    } else if (impl == ImplName::PULSE) {
        // Read with libpulse: libavdevice's stream would be moved to another source when
        // its own goes away.
        plan.formatName = "pulse";
        plan.url = device.Address();
        plan.viaLibpulse = true;
    } else if (impl == ImplName::PIPEWIRE || impl == ImplName::PORTAL) {
        plan.formatName = impl;
        plan.url = device.Address();
        plan.viaPipeWire = true;
        if (video) {
            // The node or the screen has the size it has; its pictures are not scaled.
            if (settings.FindChild(SettingKeys::WIDTH) && settings.FindChild(SettingKeys::HEIGHT)) {
                // Needs both settings, as ReadVideoSettings does; that has run already, so a size
                // of zero or less is reported there first.
                throw DeviceError(ErrorType::ERROR_DEVICE_FAILED,
                                  device.GetId() + ": its picture size is its own and cannot be chosen");
            }
            // After the test above, a video_size can only come from the device's default mode.
            AddVideoOptions(plan, requested);
        }
    } else {
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, device.GetId() + ": no way to capture " + impl + " devices");
    }
    return plan;
}

}  // namespace Quolin::Backend
