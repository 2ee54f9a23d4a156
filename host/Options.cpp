#include "host/Options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace Quolin::Host {

namespace {

enum LongOnly {
    OPT_VIDEO = 256,
    OPT_AUDIO,
    OPT_DURATION,
    OPT_OUTPUT,
    OPT_PIXEL_FORMAT,
    OPT_SIZE,
    OPT_RATE,
    OPT_LIST_DEVICES,
    OPT_LIST_MODES,
    OPT_WATCH_DEVICES,
    OPT_FOR,
    OPT_HELP
};

const option LONG_OPTIONS[] = {
    {"video", required_argument, nullptr, OPT_VIDEO},
    {"audio", required_argument, nullptr, OPT_AUDIO},
    {"duration", required_argument, nullptr, OPT_DURATION},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"pixel-format", required_argument, nullptr, OPT_PIXEL_FORMAT},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"list-devices", no_argument, nullptr, OPT_LIST_DEVICES},
    {"list-modes", required_argument, nullptr, OPT_LIST_MODES},
    {"watch-devices", no_argument, nullptr, OPT_WATCH_DEVICES},
    {"for", required_argument, nullptr, OPT_FOR},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// Seconds as a positive decimal number, in microseconds.
long long ParseSeconds(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // At least a microsecond, the unit the times are counted in.
    const bool valid = !text.empty() && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds > 0 &&
                       seconds <= 1e6 && std::llround(seconds * 1e6) > 0;
    if (!valid) throw UsageError(option + " takes a positive number of seconds, not '" + text + "'");
    return std::llround(seconds * 1e6);
}

void SetMode(Options& options, Options::Mode mode, const char* option)
{
    if (options.mode != Options::Mode::Record && options.mode != mode) {
        throw UsageError(std::string(option) + " cannot be combined with another listing");
    }
    options.mode = mode;
}

}  // namespace

Core::Rational ParseFrameRate(const std::string& text)
{
    static const std::regex fraction(R"((\d{1,9})/(\d{1,9}))");
    static const std::regex decimal(R"(\d{1,4}(\.\d{1,6})?)");
    std::smatch match;
    Core::Rational rate(0);
    if (std::regex_match(text, match, fraction)) {
        const long long denominator = std::stoll(match[2]);
        if (denominator > 0) rate = Core::Rational(std::stoll(match[1]), denominator);
    } else if (std::regex_match(text, decimal)) {
        rate = Core::RatioFromDoubleApprox(std::stod(text), 1000);
    }
    if (rate <= 0) throw UsageError("--rate takes frames per second (30, 29.97, 30000/1001), not '" + text + "'");
    return rate;
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    bool videoOptions = false;
    bool forGiven = false;
    optind = 1;
    opterr = 0;  // messages are ours
    int option;
    while ((option = getopt_long(argc, argv, ":v:h", LONG_OPTIONS, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        switch (option) {
        case OPT_VIDEO:
            if (value.empty()) throw UsageError("--video takes a device, none or histogram");
            options.video = value;
            break;
        case OPT_AUDIO:
            if (value.empty()) throw UsageError("--audio takes a device or none");
            options.audio = value;
            break;
        case OPT_DURATION:
            options.duration = ParseSeconds("--duration", value);
            break;
        case OPT_OUTPUT:
            if (value.empty()) throw UsageError("--output takes a path");
            options.output = value;
            break;
        case OPT_PIXEL_FORMAT:
            if (value != "yuv420p" && value != "bgra") {
                throw UsageError("--pixel-format takes yuv420p or bgra, not '" + value + "'");
            }
            options.pixelFormat = value;
            videoOptions = true;
            break;
        case OPT_SIZE: {
            static const std::regex size(R"(([1-9]\d{0,4})x([1-9]\d{0,4}))");
            std::smatch match;
            if (!std::regex_match(value, match, size)) {
                throw UsageError("--size takes WIDTHxHEIGHT (1280x720), not '" + value + "'");
            }
            options.width = static_cast<unsigned>(std::stoul(match[1]));
            options.height = static_cast<unsigned>(std::stoul(match[2]));
            videoOptions = true;
            break;
        }
        case OPT_RATE:
            options.frameRate = ParseFrameRate(value);
            videoOptions = true;
            break;
        case OPT_LIST_DEVICES:
            SetMode(options, Options::Mode::ListDevices, "--list-devices");
            break;
        case OPT_LIST_MODES:
            SetMode(options, Options::Mode::ListModes, "--list-modes");
            options.modesDevice = value;
            break;
        case OPT_WATCH_DEVICES:
            SetMode(options, Options::Mode::WatchDevices, "--watch-devices");
            break;
        case OPT_FOR:
            options.watchFor = ParseSeconds("--for", value);
            forGiven = true;
            break;
        case 'v': {
            static const std::regex level(R"(\d{1,5})");
            if (!std::regex_match(value, level)) throw UsageError("-v takes a verbosity level, not '" + value + "'");
            options.verbosity = std::stoi(value);
            options.verbositySet = true;
            break;
        }
        case 'h':
        case OPT_HELP:
            options.mode = Options::Mode::Help;
            return options;
        case ':':
            throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            throw UsageError("unknown option " + std::string(argv[optind - 1]));
        }
    }
    if (optind < argc) throw UsageError("unexpected argument '" + std::string(argv[optind]) + "'");

    if (forGiven && options.mode != Options::Mode::WatchDevices) throw UsageError("--for goes with --watch-devices");
    if (options.mode != Options::Mode::Record) return options;
    if (!options.WantsVideo() && !options.WantsAudio()) throw UsageError("nothing to record: no video and no audio");
    if (options.WantsHistogram() && !options.WantsAudio()) {
        throw UsageError("--video histogram draws the audio: it needs --audio");
    }
    if (videoOptions && (!options.WantsVideo() || options.WantsHistogram())) {
        throw UsageError("--pixel-format, --size and --rate apply to a video device");
    }
    return options;
}

std::string UsageText()
{
    return R"(Usage:
  capture-record [--video DEV|none|histogram] [--audio DEV|none] [--duration SECONDS]
                 [--output PATH] [--pixel-format yuv420p|bgra] [--size WxH] [--rate FPS] [-v N]
  capture-record --list-devices
  capture-record --list-modes DEV
  capture-record --watch-devices [--for SECONDS]
  capture-record --help

Records video and audio into a file: PATH.part while recording, then PATH.EXT with the
extension of the container chosen (mkv for H.264 and AAC, mov for QuickTime Animation from
bgra pictures, mp3 for audio alone), whose path is printed on stdout. Ctrl-C or SIGTERM ends
the recording early and keeps the file.

  --video DEV        video device (default test:pattern); none: no video; histogram: a picture
                     drawn from the audio
  --audio DEV        audio device (default test:tone); none: no audio
  --duration S       seconds to record (default 5)
  --output PATH      file name without extension (default ./capture)
  --pixel-format F   pixel format to capture in: yuv420p or bgra (default: the device's own)
  --size WxH         picture size, one the device offers (see --list-modes)
  --rate FPS         frame rate, one the device offers at that size (30, 29.97, 30000/1001)
  -v N               log verbosity (30: lifecycle, 4000: every frame)
  --list-devices     one line per device: id, kind, implementation, name
  --list-modes DEV   the frame sizes of a video device with the frame rates offered
  --watch-devices    one line per device change as it comes; --for S stops after S seconds

Devices: test:pattern, test:tone, v4l2:/dev/videoN, alsa:hw:N, pulse:NAME, x11:DISPLAY.
Exit status: 0 done, 1 failed while running, 2 bad command line or unknown device.
)";
}

}  // namespace Quolin::Host
