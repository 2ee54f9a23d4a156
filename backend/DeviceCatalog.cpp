/*
 * Finds the capture devices present now and describes each as a Device, asking the kernel, ALSA's
 * files under /proc, the X server or a sound server. Find takes an identifier apart at its first
 * colon and hands the rest to the function for that prefix. The V4L2 and ALSA listings gather
 * candidates by name and pass each through the same function Find uses, so a device is described
 * alike whether listed or looked up. A null result means that no usable device was found.
 */
#include "backend/DeviceCatalog.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <glog/logging.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "backend/LibavInput.h"
#include "backend/PipeWireCatalog.h"
#include "backend/PulseSources.h"
#include "backend/SoundDefaults.h"

namespace Quolin::Backend::Catalog {

const std::string TEST_PATTERN_ID = "test:pattern";
const std::string TEST_TONE_ID = "test:tone";

namespace {

using Grabix::DeviceKind;
using Grabix::VideoModeRange;

// The character-device major number of every video4linux node (the kernel's list of
// devices).
constexpr unsigned VIDEO4LINUX_MAJOR = 81;

// The file type is tested first because st_rdev has a meaning only for device nodes.
bool IsVideoNode(const struct stat& node)
{
    return S_ISCHR(node.st_mode) && major(node.st_rdev) == VIDEO4LINUX_MAJOR;
}

// A signal may interrupt an ioctl. The enumerations below end at the first failure, so without the
// retry an interrupted call would cut their lists short.
int RetryIoctl(int fd, unsigned long request, void* argument)
{
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Frame rates as the driver states them: a frame interval of n/d seconds is d/n fps.
Core::Rational RateOfInterval(const v4l2_fract& interval)
{
    // 1/30 s gives 30 fps and 1001/30000 s gives 30000/1001. An interval with a zero in it has no
    // usable rate; the 0 returned for it is dropped by RateRange.
    if (interval.numerator == 0 || interval.denominator == 0) return Core::Rational(0);
    return Core::Rational(interval.denominator, interval.numerator);
}

// The lowest and highest frame rate the driver offers at one size of one format.
bool RateRange(int fd, uint32_t pixelFormat, uint32_t width, uint32_t height, Core::Rational& low, Core::Rational& high)
{
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat;
    interval.width = width;
    interval.height = height;
    bool found = false;
    auto take = [&](const Core::Rational& rate) {
        if (rate <= 0) return;
        if (!found || rate < low) low = rate;
        if (!found || rate > high) high = rate;
        found = true;
    };
    // The driver fails the call for the first index past its list, which ends the loop.
    for (interval.index = 0; RetryIoctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            take(RateOfInterval(interval.discrete));
        } else {
            // The shortest interval gives the highest rate.
            take(RateOfInterval(interval.stepwise.min));
            take(RateOfInterval(interval.stepwise.max));
            // A stepwise or continuous answer covers the whole range in one entry, so there is no
            // next index to ask for.
            break;
        }
    }
    // When false, low and high are as the caller passed them.
    return found;
}

// Walks three nested driver lists: the pixel formats, the sizes of each format and, through
// RateRange, the frame rates of each size.
std::vector<VideoModeRange> V4l2Modes(int fd)
{
    // One range per size, over every format the size is offered in.
    std::map<std::pair<unsigned, unsigned>, std::pair<Core::Rational, Core::Rational>> ranges;
    auto add = [&](uint32_t pixelFormat, uint32_t width, uint32_t height) {
        Core::Rational low, high;
        // A size for which the driver states no usable rate is left out of the modes.
        if (!RateRange(fd, pixelFormat, width, height, low, high)) return;
        auto [entry, inserted] = ranges.try_emplace({width, height}, low, high);
        // The size was already offered in another format, so the range is widened: 5 to 30 fps and
        // 15 to 60 fps become 5 to 60, which need not hold for any one format.
        if (!inserted) {
            entry->second.first = std::min(entry->second.first, low);
            entry->second.second = std::max(entry->second.second, high);
        }
    };
    v4l2_fmtdesc format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (format.index = 0; RetryIoctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
        v4l2_frmsizeenum size{};
        size.pixel_format = format.pixelformat;
        for (size.index = 0; RetryIoctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                add(format.pixelformat, size.discrete.width, size.discrete.height);
            } else {
                // A continuous range of sizes: offer its two ends.
                add(format.pixelformat, size.stepwise.min_width, size.stepwise.min_height);
                add(format.pixelformat, size.stepwise.max_width, size.stepwise.max_height);
                break;
            }
        }
    }
    std::vector<VideoModeRange> modes;
    // The map's order carries over: by width, then by height.
    for (const auto& [size, range] : ranges) modes.push_back(VideoModeRange{size.first, size.second, range});
    return modes;
}

// Gives an empty string when the file cannot be read, which AlsaDevice takes as no name.
std::string ReadFirstLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

boost::intrusive_ptr<Device> TestPattern()
{
    Device::Description description;
    description.id = TEST_PATTERN_ID;
    description.name = "Test pattern (generated moving picture)";
    description.kind = DeviceKind::Video;
    description.implName = ImplName::TEST;
    description.modes = {
        {640, 480, {Core::Rational(5), Core::Rational(30)}},
        {1280, 720, {Core::Rational(24000, 1001), Core::Rational(30)}},
        {1920, 1080, {Core::Rational(30), Core::Rational(30)}},
        // 4K at the whole rates only: one range from 24 to 30 would offer 29.97 as well.
        {3840, 2160, {Core::Rational(24), Core::Rational(24)}},
        {3840, 2160, {Core::Rational(25), Core::Rational(25)}},
        {3840, 2160, {Core::Rational(30), Core::Rational(30)}},
    };
    // Lies within the 1280x720 range above, which runs from 24000/1001 (about 23.98) to 30 fps.
    description.defaultMode = DefaultMode{1280, 720, Core::Rational(30)};
    return Device::Create(std::move(description));
}

// The modes stay empty, as sound has no picture size.
boost::intrusive_ptr<Device> TestTone()
{
    Device::Description description;
    description.id = TEST_TONE_ID;
    description.name = "Test tone (generated 48 kHz stereo sine)";
    description.kind = DeviceKind::Audio;
    description.implName = ImplName::TEST;
    return Device::Create(std::move(description));
}

// Null unless path is a video node that opens, captures video and hands over frames by streaming
// or by read.
boost::intrusive_ptr<Device> V4l2Device(const std::string& path)
{
    // Only a video node is opened: opening another file or device node may do something
    // of its own (a watchdog starts counting, a terminal becomes the controlling one).
    struct stat node {};
    if (stat(path.c_str(), &node) != 0 || !IsVideoNode(node)) return nullptr;
    // From here on there is no early return, so the close below is reached whatever the checks
    // find.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    v4l2_capability capability{};
    boost::intrusive_ptr<Device> device;
    struct stat opened {};
    // The node may have been replaced between the look and the opening.
    if (fstat(fd, &opened) == 0 && opened.st_rdev == node.st_rdev && IsVideoNode(opened) &&
        RetryIoctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
        // capabilities speaks for the whole physical device, device_caps for this node alone. A
        // camera may have a second node for metadata only; judged by the first field, that node
        // would pass as a camera too.
        const uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING || caps & V4L2_CAP_READWRITE)) {
            Device::Description description;
            description.id = ImplName::V4L2 + ":" + path;
            description.name = reinterpret_cast<const char*>(capability.card);
            description.kind = DeviceKind::Video;
            description.implName = ImplName::V4L2;
            description.modes = V4l2Modes(fd);
            device = Device::Create(std::move(description));
        }
    }
    close(fd);
    return device;
}

std::vector<boost::intrusive_ptr<Device>> V4l2Devices()
{
    std::vector<std::string> nodes;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        // The name only makes a candidate; V4l2Device decides whether it is a capture device.
        if (name.rfind("video", 0) == 0) nodes.push_back(entry.path().string());
    }
    // /dev/video10 after /dev/video9.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        // The paths share a prefix, so the longer one has the longer number and length decides
        // before text does.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<boost::intrusive_ptr<Device>> devices;
    for (const std::string& node : nodes) {
        if (auto device = V4l2Device(node)) devices.push_back(std::move(device));
    }
    return devices;
}

// For a card that does not exist the directory cannot be opened, the loop finds nothing and the
// result is null, as for a card that only plays back.
boost::intrusive_ptr<Device> AlsaDevice(int card)
{
    const std::filesystem::path directory = "/proc/asound/card" + std::to_string(card);
    std::error_code error;
    bool captures = false;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // PCM devices are pcmNc (capture) and pcmNp (playback).
        if (name.rfind("pcm", 0) == 0 && !name.empty() && name.back() == 'c') captures = true;
    }
    if (!captures) return nullptr;
    // The name falls back in steps: the long name from the cards list, else this short id, else
    // "ALSA card N".
    std::string name = ReadFirstLine(directory / "id");
    // /proc/asound/cards: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH"
    std::ifstream cards("/proc/asound/cards");
    // The line above yields "0" and "HDA Intel PCH". Lines that do not begin with a card number
    // and a bracketed id do not match and are passed over.
    static const std::regex cardLine(R"(^\s*(\d+)\s+\[[^\]]*\]:\s*.*? - (.*)$)");
    for (std::string line; std::getline(cards, line);) {
        std::smatch match;
        if (std::regex_match(line, match, cardLine) && std::stoi(match[1]) == card) name = match[2];
    }
    Device::Description description;
    description.id = ImplName::ALSA + ":hw:" + std::to_string(card);
    description.name = name.empty() ? "ALSA card " + std::to_string(card) : name;
    description.kind = DeviceKind::Audio;
    description.implName = ImplName::ALSA;
    return Device::Create(std::move(description));
}

std::vector<boost::intrusive_ptr<Device>> AlsaDevices()
{
    std::vector<int> cards;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/asound", error)) {
        const std::string name = entry.path().filename().string();
        // "card0" and "card12" pass; "cards" does not, and the length test keeps out a bare
        // "card", which would leave stoi no digits.
        if (name.size() > 4 && name.rfind("card", 0) == 0 &&
            std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            cards.push_back(std::stoi(name.substr(4)));
        }
    }
    // Sorted as numbers, so that card 2 comes before card 10.
    std::sort(cards.begin(), cards.end());
    std::vector<boost::intrusive_ptr<Device>> devices;
    for (int card : cards) {
        if (auto device = AlsaDevice(card)) devices.push_back(std::move(device));
    }
    return devices;
}

// Opens the display for a moment to prove that it can be reached and to learn its size.
boost::intrusive_ptr<Device> X11Device(const std::string& display)
{
    if (display.empty()) return nullptr;
    // Must come before the search: libavformat finds x11grab only among registered devices.
    RegisterLibavDevices();
    const AVInputFormat* x11grab = av_find_input_format("x11grab");
    if (!x11grab) return nullptr;
    AVFormatContext* context = nullptr;
    AVDictionary* options = nullptr;
    // Opening learns the screen's size; nothing is captured until a packet is read.
    av_dict_set(&options, "framerate", "30", 0);
    const int result = avformat_open_input(&context, display.c_str(), x11grab, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed
    // after success and failure alike.
    av_dict_free(&options);
    // A failed open has already freed the context, so there is nothing to close.
    if (result < 0) {
        VLOG(1) << "X11 display " << display << " cannot be reached";
        return nullptr;
    }
    unsigned width = 0, height = 0;
    if (context->nb_streams > 0) {
        width = static_cast<unsigned>(context->streams[0]->codecpar->width);
        height = static_cast<unsigned>(context->streams[0]->codecpar->height);
    }
    // The size was copied out first, since closing frees the streams it was read from.
    avformat_close_input(&context);
    if (width == 0 || height == 0) return nullptr;

    Device::Description description;
    description.id = ImplName::X11 + ":" + display;
    std::ostringstream name;
    name << "X11 screen " << display << " (" << width << "x" << height << ")";
    description.name = name.str();
    description.kind = DeviceKind::Video;
    description.implName = ImplName::X11;
    // The one size is the screen's at this moment; a Device is fixed once made, so a changed
    // screen needs a new look-up.
    description.modes = {{width, height, {Core::Rational(1), Core::Rational(60)}}};
    description.defaultMode = DefaultMode{width, height, Core::Rational(30)};
    return Device::Create(std::move(description));
}

// Asks no server: it describes a source from what the caller has learned of it.
boost::intrusive_ptr<Device> PulseDevice(const std::string& name, const std::string& description)
{
    Device::Description device;
    device.id = ImplName::PULSE + ":" + name;
    device.name = description.empty() ? name : description;
    device.kind = DeviceKind::Audio;
    device.implName = ImplName::PULSE;
    return Device::Create(std::move(device));
}

boost::intrusive_ptr<Device> Find(const std::string& id)
{
    std::string problem;
    return Find(id, problem);
}

// problem is passed only to the sound default, PipeWire and portal look-ups. For other identifiers
// a null result leaves it as the caller set it.
boost::intrusive_ptr<Device> Find(const std::string& id, std::string& problem)
{
    if (id == TEST_PATTERN_ID) return TestPattern();
    if (id == TEST_TONE_ID) return TestTone();
    // Whole identifiers are matched before the prefix is looked at, so a sound default never
    // reaches the branches below.
    if (IsSoundDefault(id)) return SoundDefault(id, problem);
    const std::string::size_type colon = id.find(':');
    if (colon == std::string::npos) return nullptr;
    // Split at the first colon only, as an address may hold more: "alsa:hw:0" gives "alsa" and
    // "hw:0", "x11::0" gives "x11" and ":0".
    const std::string prefix = id.substr(0, colon), address = id.substr(colon + 1);
    if (prefix == ImplName::V4L2) {
        // Only device nodes: an identifier must not reach other files ("/dev/../home/...").
        if (std::filesystem::path(address).lexically_normal().string().rfind("/dev/", 0) != 0) return nullptr;
        // The test above reads the path as text and follows no links, so a link under /dev passes;
        // V4l2Device judges the node it leads to, and the Device keeps the address as given.
        return V4l2Device(address);
    }
    if (prefix == ImplName::ALSA) {
        // One or two digits keep stoi within range; "hw:0,0" and "hw:100" are refused.
        static const std::regex hwName(R"(hw:(\d{1,2}))");
        std::smatch match;
        if (!std::regex_match(address, match, hwName)) return nullptr;
        return AlsaDevice(std::stoi(match[1]));
    }
    if (prefix == ImplName::X11) return X11Device(address);
    if (prefix == ImplName::PIPEWIRE) return PipeWireDevice(address, problem);
    // Compared as a whole, so another address under the portal's prefix finds nothing.
    if (id == PORTAL_SCREEN_ID) return PortalScreen(problem);
    if (prefix == ImplName::PULSE && !address.empty()) {
        // The name must match a source the server lists now; the listing also supplies the
        // description.
        for (const PulseSource& source : ListPulseSources()) {
            if (source.name == address) return PulseDevice(source.name, source.description);
        }
    }
    return nullptr;
}

}  // namespace Quolin::Backend::Catalog
