/*
 * Turns the command line into an Options value, or throws UsageError with a message for the user.
 * ParseOptions reads the options one by one with getopt_long, checking each value's form as it
 * comes, and then checks them against one another, since they may come in any order. Those later
 * checks also fill in what follows from the choices: no video for files of sound alone, a packed
 * RGB pixel format for QuickTime Animation, no time limit for a replay buffer without a file. They
 * share the one Options object, so their order matters.
 */
#include "host/Options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <utility>
#include <vector>

#include "CaptureUtil/Encoder/Encoder.h"
#include "host/FrameRates.h"
#include "host/OutputFile.h"
#include "platform/media/MediaIds.h"
#include "platform/media/NetworkUrl.h"

namespace Quolin::Host {

namespace {

using Grabix::Encoder;

// Values start at 256, above any character, so one switch can serve long and short options, and a
// comparison with OPT_VIDEO tells which kind optopt holds.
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
    OPT_VIDEO_CODEC,
    OPT_AUDIO_TRACKS,
    OPT_REPLAY,
    OPT_REPLAY_MEMORY,
    OPT_REPLAY_DIR,
    OPT_HELP
};

// --overwrite carries the value 'y' and so lands in the same case as -y. The entry of nulls ends
// the table for getopt_long and also for the loop in UnknownOption.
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
    {"video-codec", required_argument, nullptr, OPT_VIDEO_CODEC},
    {"audio-tracks", required_argument, nullptr, OPT_AUDIO_TRACKS},
    {"replay", required_argument, nullptr, OPT_REPLAY},
    {"replay-memory", required_argument, nullptr, OPT_REPLAY_MEMORY},
    {"replay-dir", required_argument, nullptr, OPT_REPLAY_DIR},
    {"overwrite", no_argument, nullptr, 'y'},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// The --video-codec names, with the encoder's ids.
const std::pair<const char*, const std::string*> VIDEO_CODECS[] = {
    {"h264", &Proc::CODEC_ID_H264},
    {"mjpeg", &Proc::CODEC_ID_MJPEG},
    {"qtrle", &Proc::CODEC_ID_QTRLE},
};

// In bytes: 1048576, exactly what ParseSize makes of "1M" or "1024k", so both are accepted.
constexpr long long MIN_REPLAY_MEMORY = 1 << 20;

// Seconds as a positive decimal number ("5", "2.5", ".5"), in microseconds. strtod alone
// would also take hexadecimal, exponents, "inf".
long long ParseSeconds(const std::string& option, const std::string& text)
{
    // Either one to seven digits with an optional fraction ("5." passes too), or a fraction alone.
    // Seven digits let 1000000 through; the limit of 1e6 seconds below then refuses 1000001.
    static const std::regex decimal(R"(\d{1,7}(\.\d*)?|\.\d+)");
    const bool decimalText = std::regex_match(text, decimal);
    const double seconds = decimalText ? std::strtod(text.c_str(), nullptr) : 0;
    // At least a microsecond, the unit the times are counted in.
    const bool valid = decimalText && seconds > 0 && seconds <= 1e6 && std::llround(seconds * 1e6) > 0;
    // "0.0000004" is positive but rounds to 0 microseconds, so it is refused like "0", while "2.5"
    // gives 2500000. Callers can rely on a result of at least 1.
    if (!valid) throw UsageError(option + " takes a positive number of seconds, not '" + text + "'");
    return std::llround(seconds * 1e6);
}

// Record counts as no listing chosen yet. Giving the same listing twice is accepted; a second,
// different one is refused whichever comes first.
void SetMode(Options& options, Options::Mode mode, const char* option)
{
    if (options.mode != Options::Mode::Record && options.mode != mode) {
        throw UsageError(std::string(option) + " cannot be combined with another listing");
    }
    options.mode = mode;
}

// What to say of a long option getopt refuses: unknown, an abbreviation of several, or a
// value given to an option that takes none.
std::string UnknownOption(const std::string& given)
{
    // An argument without two dashes is quoted as it stands; the search through the long names is
    // for long options only.
    if (given.rfind("--", 0) != 0) return "unknown option " + given;
    // The name ends at '=', if there is one: "--help=1" gives "help". Without it, find returns
    // npos, and npos - 2 is still longer than any argument, so substr takes all the rest.
    const std::string name = given.substr(2, given.find('=') - 2);
    std::vector<std::string> candidates;
    for (const option* each = LONG_OPTIONS; each->name; ++each) {
        // Matching by prefix repeats getopt_long's own rule for abbreviations, so the candidates
        // are the options it could have meant. An empty name would be a prefix of all of them, so
        // it is kept out.
        if (!name.empty() && std::string(each->name).rfind(name, 0) == 0) candidates.push_back(each->name);
    }
    // With one candidate getopt_long knew the option, so what it refused was the value: "--help=1"
    // gives "--help takes no value".
    if (candidates.size() == 1) return "--" + candidates[0] + " takes no value";
    if (candidates.empty()) return "unknown option --" + name;
    std::string list;
    for (const std::string& candidate : candidates) list += (list.empty() ? "--" : ", --") + candidate;
    // "--list" is a prefix of two names and gives "option --list is ambiguous: --list-devices,
    // --list-modes".
    return "option --" + name + " is ambiguous: " + list;
}

// Finds the name a user would type for an encoder id, for use in messages; an id that is not in
// the table is returned unchanged.
std::string CodecName(const std::string& id)
{
    for (const auto& [name, codecId] : VIDEO_CODECS) {
        if (*codecId == id) return name;
    }
    return id;
}

// True for a named container that the encoder does not offer with video, whatever the codec. A
// path without an extension is not sound alone: its container is still open, so it must not cause
// the video to be dropped.
bool SoundOnly(const Grabix::OutputChoice& choice)
{
    return !choice.extension.empty() && !Encoder::Offers({choice.extension, ""}, true);
}

// One output's container and the codec named by --video-codec against what is recorded;
// see ParseOptions.
void CheckChoice(Options& options, Grabix::OutputChoice choice)
{
    const std::string& codec = options.videoCodecId;
    const std::string container = choice.extension;
    // With neither a container nor a codec named there is nothing that could disagree.
    if (container.empty() && codec.empty()) return;
    const bool soundOnly = SoundOnly(choice);
    // With --audio none and --output a.mp3 alone, CheckOutput has already set the video to none,
    // so the first half of the inner test holds. With a.mkv beside it video is still wanted, and
    // soundOnly catches the .mp3.
    if (!options.WantsAudio() && (!options.WantsVideo() || soundOnly)) {
        throw UsageError("a ." + container + " file holds sound, and --audio none leaves none");
    }
    // Among outputs with video, one for sound alone takes the audio, and no codec.
    const bool withVideo = options.WantsVideo() && !soundOnly;
    // choice is a copy, so clearing its codec affects this output alone: with --video-codec mjpeg,
    // a.mkv and b.mp3, the .mkv is still checked against MJPEG.
    if (!withVideo && options.WantsVideo()) choice.videoCodecId.clear();
    if (!Encoder::Offers(choice, withVideo)) {
        if (!withVideo) {
            throw UsageError("a ." + container + " file holds video: with --video none, name .mp3, .aac or .wav");
        }
        // Collects the containers that do take the codec, by asking the encoder about each known
        // one, so the message follows what Encoder::Offers says and needs no list of its own.
        std::string into;
        for (const std::string& each : OutputFile::CONTAINERS) {
            if (Encoder::Offers({each, codec}, true)) into += (into.empty() ? "." : " or .") + each;
        }
        throw UsageError("--video-codec " + CodecName(codec) + " does not go into a ." + container + " file (into " +
                         into + ")");
    }
    // What follows settles the pixel format, which does not concern an output without video.
    if (!withVideo) return;

    // QuickTime Animation encodes packed RGB pictures only: when nothing else fits, the
    // device is asked for them (and the other outputs convert them).
    if (!Encoder::NeedsPackedRgb(choice)) return;
    // The message names what the user typed: the container when no codec was given, otherwise the
    // codec. By the checks above, qtrle is the codec meant.
    const std::string what = codec.empty() ? "a ." + container + " file" : "--video-codec qtrle";
    if (options.WantsHistogram()) {
        throw UsageError(what +
                         " takes packed RGB pictures (QuickTime Animation), which --video histogram does not draw");
    }
    // argb is the layout QuickTime Animation encodes: the device's pictures are converted once,
    // in one pass from a screen's.
    if (options.pixelFormat.empty()) options.pixelFormat = "argb";
    // Of the three formats --pixel-format accepts, this leaves yuv420p to refuse. A format filled
    // in just above stays in options, so the outputs checked after this one see argb as if it had
    // been given.
    if (options.pixelFormat != "argb" && options.pixelFormat != "bgra") {
        throw UsageError(what + " takes packed RGB pictures, argb or bgra (QuickTime Animation), not --pixel-format " +
                         options.pixelFormat);
    }
}

// The containers named by --output and the codec named by --video-codec against what is
// recorded; see ParseOptions.
void CheckOutput(Options& options, bool videoGiven, bool videoOptions)
{
    const std::string& codec = options.videoCodecId;
    // Tested before any container, because CheckChoice relies on it: where no video is wanted,
    // there is no codec left to clear.
    if (!codec.empty() && !options.WantsVideo()) throw UsageError("--video-codec needs video, not --video none");
    std::vector<Grabix::OutputChoice> choices;
    for (const std::string& path : options.outputs) {
        choices.push_back(OutputFile::Named(path, codec, options.overwrite).Choice());
    }
    // With no output named, an empty extension stands for the container picked later. The codec is
    // thus still checked, and --video-codec qtrle alone still sets the pixel format to argb.
    if (choices.empty() && options.streams.empty()) choices.push_back({"", codec});

    // Only when every file holds sound alone (and no stream goes beside them) is no video
    // recorded.
    if (choices.empty() && !options.streams.empty()) return;
    if (std::all_of(choices.begin(), choices.end(), SoundOnly) && options.WantsVideo() && options.streams.empty()) {
        // The default video device may be dropped silently, but a video the user asked for may
        // not. --output a.mp3 records sound alone; --size 1280x720 --output a.mp3 is an error.
        if (videoGiven || videoOptions || !codec.empty()) {
            throw UsageError("a ." + choices.front().extension +
                             " file holds sound alone: leave out --video and its options, " +
                             "or name a container for video (.mkv, .mov)");
        }
        // Set before the loop below, because CheckChoice decides by WantsVideo whether a container
        // has to hold pictures.
        options.video = Options::NONE;
    }
    for (const Grabix::OutputChoice& choice : choices) CheckChoice(options, choice);
}

// One --audio: the first replaces the default device, the others add to it; none stands alone.
void AddAudio(Options& options, const std::string& value, bool audioGiven)
{
    // audioGiven tells whether an earlier --audio was read, so the caller must set it after this
    // call, not before.
    if (value.empty()) throw UsageError("--audio takes a device, default, desktop or none");
    const bool none = value == Options::NONE;
    // Covers both orders, none after a source and a source after none, and also none given twice.
    if (audioGiven && (none || options.audio == Options::NONE)) {
        throw UsageError("--audio none records no sound: it goes with no other --audio");
    }
    // Drops the default source before the first one given is added. After --audio none the list
    // therefore stays empty, and checks that count sources see 0.
    if (!audioGiven) options.audioSources.clear();
    if (none) {
        options.audio = Options::NONE;
        return;
    }
    options.audioSources.push_back(ParseAudioSource(value));
    // audio follows the first source given, also when more are added; audioSources holds the full
    // list in the order of the command line.
    options.audio = options.audioSources.front().device;
}

// One track a source holds only in a file of several tracks: those with video.
void CheckAudioTracks(const Options& options)
{
    // With fewer than two sources, separate and mixed come to the same single track, so the option
    // is accepted for any output.
    if (options.audioTracks != Options::AudioTracks::Separate || options.audioSources.size() < 2) return;
    // Parse should not throw at this point: CheckStreams has already parsed each URL and turned a
    // failure into a UsageError. Masked keeps keys and passwords in the URL out of the message.
    if (!options.streams.empty()) {
        throw UsageError("--audio-tracks separate cannot go to " + Proc::NetworkUrl::Parse(options.streams.front()).Masked() +
                         ": a stream carries one sound track (leave the sources mixed)");
    }
    std::vector<std::string> containers;
    for (const std::string& path : options.outputs) {
        containers.push_back(OutputFile::Named(path, "", options.overwrite).Choice().extension);
    }
    // An empty name again stands for the container picked later. It passes when there is video;
    // with --video none it would be a file of sound alone and is refused.
    if (containers.empty()) containers.push_back("");
    for (const std::string& container : containers) {
        // Each container has to pass, not just one: with a.mkv and b.mp3 the .mkv goes through and
        // the .mp3 raises the error.
        if (options.WantsVideo() && (container.empty() || Encoder::Offers({container, ""}, true))) continue;
        const std::string file = container.empty() ? "a file of sound alone" : "a ." + container + " file";
        throw UsageError("--audio-tracks separate needs a file of several tracks, with video (.mkv, .mov): " + file +
                         " holds one");
    }
}

// The replay buffer's options against the rest; see ParseOptions.
void CheckReplay(Options& options, bool durationGiven)
{
    // Without --replay, its companion options would have no effect, so they are refused, not
    // ignored.
    if (!options.WantsReplay()) {
        if (options.replayMemory > 0) throw UsageError("--replay-memory goes with --replay");
        if (!options.replayFolder.empty()) throw UsageError("--replay-dir goes with --replay");
        return;
    }
    // ParseSize never returns 0, so a value of 0 can only mean that --replay-memory was not given,
    // and it passes.
    if (options.replayMemory > 0 && options.replayMemory < MIN_REPLAY_MEMORY) {
        throw UsageError("--replay-memory takes at least 1M: less holds no second of video");
    }
    if (!options.outputs.empty()) return;
    // The buffer alone: no file, and it runs until it is stopped.
    if (!durationGiven) options.duration = Options::UNTIL_STOPPED;
    // Only for a replay without a file. When files are named the function has returned above, and
    // CheckOutput judges the codec against their containers.
    if (options.videoCodecId == Proc::CODEC_ID_QTRLE) {
        throw UsageError("--replay keeps H.264 or MJPEG (into .mkv), not --video-codec qtrle: its pictures "
                         "are too large to keep");
    }
}

// Each stream's URL against what streams speak, and the codec against what they carry.
void CheckStreams(const Options& options)
{
    for (size_t i = 0; i < options.streams.size(); ++i) {
        // The lambda lets url be built straight from Parse's result while the exception is still
        // caught, so a malformed URL is reported as a usage error like any other bad value.
        Proc::NetworkUrl url = [&] {
            try {
                return Proc::NetworkUrl::Parse(options.streams[i]);
            } catch (const std::invalid_argument& error) {
                throw UsageError(std::string("--output ") + error.what());
            }
        }();
        // No codec given is fine, and so is h264 given explicitly; the other names in the table
        // are refused for each stream.
        if (options.WantsVideo() && !options.videoCodecId.empty() && options.videoCodecId != Proc::CODEC_ID_H264) {
            throw UsageError("--video-codec " + CodecName(options.videoCodecId) + " cannot go to " + url.Masked() +
                             ": a stream carries H.264 video and AAC sound (" + url.Container() + ")");
        }
        // Compares with the URLs before this one, as typed: two spellings of one address count as
        // different. The message shows the masked form.
        for (size_t j = 0; j < i; ++j) {
            if (options.streams[j] == options.streams[i]) throw UsageError("--output " + url.Masked() + " is given twice");
        }
    }
}

}  // namespace

// Reads a size with an optional unit counted in 1024s, in either case: "300k" is 300 << 10, or
// 307200. bytes stays 0 for text that does not match, so malformed text, "0" and a size too large
// all end in the same error.
long long ParseSize(const std::string& option, const std::string& text)
{
    static const std::regex size(R"((\d{1,12})([kKmMgG]?))");
    std::smatch match;
    long long bytes = 0;
    if (std::regex_match(text, match, size)) {
        // Twelve digits at most, so stoll cannot go out of range.
        bytes = std::stoll(match[1]);
        const char unit = match[2].length() ? static_cast<char>(std::tolower(match[2].str()[0])) : ' ';
        const int shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : 0;
        // The limit is shifted down instead of the value up, because the shift itself could
        // overflow. For G the limit is 8589934591; 8589934592G becomes 0 and is refused below.
        bytes = bytes > (std::numeric_limits<long long>::max() >> shift) ? 0 : bytes << shift;
    }
    if (bytes <= 0) throw UsageError(option + " takes a size in bytes (512M, 2G, 300k), not '" + text + "'");
    return bytes;
}

// Takes a fraction exactly as written, and a decimal as the rate it names: "29.97" becomes
// 30000/1001, but "2997/100" stays 2997/100. rate starts at 0 and keeps that value for text that
// fits neither form, so the test at the end catches it.
Core::Rational ParseFrameRate(const std::string& text)
{
    static const std::regex fraction(R"((\d{1,9})/(\d{1,9}))");
    static const std::regex decimal(R"(\d{1,4}(\.\d{1,6})?)");
    std::smatch match;
    Core::Rational rate(0);
    if (std::regex_match(text, match, fraction)) {
        const long long denominator = std::stoll(match[2]);
        // A zero denominator must not reach the Rational constructor; rate stays 0 and is refused
        // with the usual message.
        if (denominator > 0) rate = Core::Rational(std::stoll(match[1]), denominator);
    } else if (std::regex_match(text, decimal)) {
        // 29.97 means 30000/1001, as players and ffmpeg's tool take it.
        rate = StandardRate(Core::RatioFromDoubleApprox(std::stod(text), 1000));
    }
    if (rate <= 0) throw UsageError("--rate takes frames per second (30, 29.97, 30000/1001), not '" + text + "'");
    return rate;
}

// Values are checked in the loop, combinations after it. For a listing or --watch-devices the
// function returns before the checks on recording, so recording options beside it must be well
// formed but are otherwise not examined. Each failure is a UsageError, and no partly filled
// Options reaches the caller.
Options ParseOptions(int argc, char** argv)
{
    Options options;
    // These flags record what was actually typed. Options has defaults of its own, so its values
    // alone cannot tell a chosen device or duration from a default one, and the checks below treat
    // the two differently.
    bool videoOptions = false;
    bool videoGiven = false;
    bool audioGiven = false;
    bool forGiven = false;
    bool overwriteGiven = false, keepGiven = false;
    bool durationGiven = false;
    optind = 0;  // 0, not 1: also forgets a cluster ("-xv") that an earlier parse left half read
    opterr = 0;  // messages are ours
    int option;
    // The leading ':' makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, so each can have its own message.
    while ((option = getopt_long(argc, argv, ":v:hyn", LONG_OPTIONS, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg ? optarg : "";
        switch (option) {
        case OPT_VIDEO:
            if (value.empty()) throw UsageError("--video takes a device, none or histogram");
            options.video = value;
            videoGiven = true;
            break;
        case OPT_AUDIO:
            // The flag is passed as it was before this option, then set: AddAudio needs to know
            // whether this is the first --audio.
            AddAudio(options, value, audioGiven);
            audioGiven = true;
            break;
        case OPT_AUDIO_TRACKS:
            if (value != "mixed" && value != "separate") {
                throw UsageError("--audio-tracks takes mixed or separate, not '" + value + "'");
            }
            options.audioTracks = value == "mixed" ? Options::AudioTracks::Mixed : Options::AudioTracks::Separate;
            break;
        case OPT_DURATION:
            options.duration = ParseSeconds("--duration", value);
            durationGiven = true;
            break;
        case OPT_OUTPUT:
            if (value.empty()) throw UsageError("--output takes a path");
            // URLs and paths are kept in separate lists, because CheckStreams judges the one and
            // CheckOutput the other. Both may be given in one command.
            if (Proc::NetworkUrl::IsNetwork(value)) {
                options.streams.push_back(value);
            } else {
                options.outputs.push_back(value);
            }
            break;
        case OPT_PIXEL_FORMAT:
            if (value != "yuv420p" && value != "bgra" && value != "argb") {
                throw UsageError("--pixel-format takes yuv420p, bgra or argb, not '" + value + "'");
            }
            options.pixelFormat = value;
            videoOptions = true;
            break;
        case OPT_SIZE: {
            // One to five digits without a leading zero, so neither side can be 0, and the largest
            // value, 99999, is well within what stoul and unsigned hold.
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
            // The id is kept as typed; ListModes is where it is looked up.
            options.modesDevice = value;
            break;
        case OPT_WATCH_DEVICES:
            SetMode(options, Options::Mode::WatchDevices, "--watch-devices");
            break;
        case OPT_FOR:
            options.watchFor = ParseSeconds("--for", value);
            forGiven = true;
            break;
        case OPT_VIDEO_CODEC: {
            // Cleared first, so that an empty id after the loop means an unknown name even when an
            // earlier --video-codec had set one. Of several valid ones, the last counts.
            options.videoCodecId.clear();
            for (const auto& [name, id] : VIDEO_CODECS) {
                if (value == name) options.videoCodecId = *id;
            }
            if (options.videoCodecId.empty()) {
                throw UsageError("--video-codec takes h264, mjpeg or qtrle, not '" + value + "'");
            }
            break;
        }
        case OPT_REPLAY:
            options.replay = ParseSeconds("--replay", value);
            break;
        case OPT_REPLAY_MEMORY:
            options.replayMemory = ParseSize("--replay-memory", value);
            break;
        case OPT_REPLAY_DIR:
            if (value.empty()) throw UsageError("--replay-dir takes a folder");
            options.replayFolder = value;
            break;
        case 'y':
            options.overwrite = true;
            overwriteGiven = true;
            break;
        case 'n':
            // ffmpeg's tool's "never overwrite", which is the default here.
            keepGiven = true;
            break;
        case 'v': {
            // At most five digits, so stoi cannot overflow; a minus sign does not match and is
            // refused.
            static const std::regex level(R"(\d{1,5})");
            if (!std::regex_match(value, level)) throw UsageError("-v takes a verbosity level, not '" + value + "'");
            options.verbosity = std::stoi(value);
            // Set apart from the level, so that -v 0 can be told from no -v at all.
            options.verbositySet = true;
            break;
        }
        case 'h':
        case OPT_HELP:
            // Returns at once: options after --help are not read and no combination is checked,
            // but a bad value before it has already thrown.
            options.mode = Options::Mode::Help;
            return options;
        // Long options have values of their own, above any character; for a short one in a
        // cluster ("-xv"), argv[optind - 1] is not the option.
        case ':':
            if (optopt > 0 && optopt < OPT_VIDEO) throw UsageError(std::string("-") + char(optopt) + " needs a value");
            throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        default: {
            const std::string given = argv[optind - 1];
            // "--overwrite=1" leaves 'y' in optopt, which looks like a short option, so the dashes
            // of the argument itself decide which message is used.
            if (optopt > 0 && optopt < OPT_VIDEO && given.rfind("--", 0) != 0) {
                throw UsageError(std::string("unknown option -") + char(optopt));
            }
            throw UsageError(UnknownOption(given));
        }
        }
    }
    // getopt_long stops at the words that belong to no option; the first of them is named, since
    // outputs are given with --output and not as bare paths.
    if (optind < argc) throw UsageError("unexpected argument '" + std::string(argv[optind]) + "'");

    // Tested after the loop, so --for may stand before or after --watch-devices.
    if (forGiven && options.mode != Options::Mode::WatchDevices) throw UsageError("--for goes with --watch-devices");
    if (options.mode != Options::Mode::Record) return options;
    if (!options.WantsVideo() && !options.WantsAudio()) throw UsageError("nothing to record: no video and no audio");
    // The histogram counts as video for WantsVideo but has no source of its own, so the test above
    // does not catch it when there is no sound.
    if (options.WantsHistogram() && !options.WantsAudio()) {
        throw UsageError("--video histogram draws the audio: it needs --audio");
    }
    if (options.WantsHistogram() && options.audioSources.size() > 1) {
        throw UsageError("--video histogram draws one sound source, not " + std::to_string(options.audioSources.size()));
    }
    // These three options choose a device's mode, and neither none nor histogram has a device to
    // ask.
    if (videoOptions && (!options.WantsVideo() || options.WantsHistogram())) {
        throw UsageError("--pixel-format, --size and --rate apply to a video device");
    }
    // Both flags are needed here: overwrite alone would not show that -n was given as well, and
    // letting the later one win could replace a file the user meant to keep.
    if (overwriteGiven && keepGiven) throw UsageError("-y replaces a file and -n never does: give one of them");
    // The order counts. CheckStreams parses the URLs before CheckAudioTracks parses one again for
    // its message. CheckOutput may switch the video off, which CheckAudioTracks has to see: two
    // sources with --audio-tracks separate and --output a.mp3 are refused because the file has no
    // video.
    CheckReplay(options, durationGiven);
    CheckStreams(options);
    CheckOutput(options, videoGiven, videoOptions);
    CheckAudioTracks(options);
    return options;
}

// The help text repeats by hand the defaults, units and accepted names that the code above
// enforces, so a new option, codec or container has to be added here too.
std::string UsageText()
{
    // A raw string, printed exactly as laid out here, starting with "Usage:" and ending with a
    // line break. Quotes and brackets need no escapes, but a closing bracket directly followed by
    // a double quote would end it.
    return R"(Usage:
  capture-record [--video DEV|none|histogram] [--audio DEV[,gain=DB][,offset=MS]|none]...
                 [--audio-tracks mixed|separate] [--duration SECONDS]
                 [--output PATH]... [--video-codec h264|mjpeg|qtrle] [-y|-n]
                 [--pixel-format yuv420p|bgra|argb] [--size WxH] [--rate FPS] [-v N]
                 [--replay SECONDS [--replay-memory SIZE] [--replay-dir DIR]]
  capture-record --list-devices
  capture-record --list-modes DEV
  capture-record --watch-devices [--for SECONDS]
  capture-record --help

Records video and audio into a file: PATH.part while recording, then its final name,
which is printed on stdout. Ctrl-C, SIGTERM or SIGHUP ends the recording early and keeps the
file; so does a device that fails or goes away (with exit status 1). Given again while the file
is being finished, it ends at once, leaving PATH.part as written so far (exit status 1).

On a terminal the space bar (or p) pauses and resumes the recording; SIGUSR1 pauses it and
SIGUSR2 resumes it. The paused stretch is left out of the file, which goes on without a
gap; --duration counts recorded time, and the summary gives the time paused.

With --replay S the last S seconds are kept encoded in memory (a replay buffer): s on a
terminal, or SIGRTMIN, saves them into a new file, replay-YYYY-MM-DD_HH-MM-SS.mkv, from a key
frame up to that moment, and prints its path on stdout; the buffer goes on. Without --output
nothing else is recorded, until Ctrl-C (or --duration); with it the file and the buffer come
from one capture, and a pause pauses both.

  --video DEV        video device (default test:pattern); none: no video; histogram: a picture
                     drawn from the audio
  --audio DEV        audio device (default test:tone); none: no audio. Give it again for
                     more sources (a microphone and the desktop's sound), mixed into one
                     track. After the device, ",gain=-6dB" sets its level and ",offset=80ms"
                     moves its sound later (a negative offset: earlier)
  --audio-tracks T   mixed (the default): the sources in one track; separate: one track
                     each (in .mkv or .mov)
  --duration S       seconds to record, pauses left out (default 5; with --replay and no
                     --output, until stopped)
  --output PATH      the file (default capture-YYYY-MM-DD_HH-MM-SS, the local date and time,
                     in the current folder). An extension names the container: .mkv (H.264
                     or MJPEG video), .mov (QuickTime Animation), .mp3, .aac or .wav (sound
                     alone: the default video device is left out). Without one the container
                     fits the devices: .mkv for H.264 and AAC, .mov for RGB pictures, .mp3
                     for sound alone. Give it again to record into several files at once
                     (--output a.mkv --output b.mp3): each gets the same recording, a file
                     for sound alone its sound; a file that cannot be written on ends alone,
                     keeping what of it plays. A URL streams live beside the files, H.264
                     and AAC: srt://HOST:PORT (MPEG-TS; ?mode=listener waits for the
                     receiver's call) or rtmp://HOST/APP/KEY (FLV; rtmps:// too). A slow
                     link drops whole GOPs of that stream alone, a lost server is called
                     again; keys and passwords in the URL are shown as ****
  --video-codec C    h264, mjpeg (into .mkv) or qtrle (into .mov, from argb pictures)
  -y, --overwrite    replace a file of the final name; without it (or with -n) a file that
                     exists is never replaced: it is refused before recording and, if one
                     appears meanwhile, the recording stays in PATH.part
  --pixel-format F   pixel format to capture in: yuv420p, bgra or argb (default: the device's
                     own)
  --size WxH         picture size, one the device offers (see --list-modes)
  --rate FPS         frame rate, one the device offers at that size (30, 29.97, 30000/1001)
  --replay S         keep the last S seconds in memory, to save when asked (see above)
  --replay-memory M  the most the replay buffer may hold (512M, 2G; K, M and G count 1024s);
                     older seconds go first. Default: what S seconds take at the picture's
                     size and rate
  --replay-dir DIR   where saved replays go (default: the current folder)
  -v N               log verbosity (30: lifecycle, 4000: every frame); without it GLOG_v and
                     the other GLOG_ variables apply
  --list-devices     one line per device: id, kind, implementation, name
  --list-modes DEV   the frame sizes of a video device with the frame rates offered
  --watch-devices    one line per device change as it comes; --for S stops after S seconds

Devices: test:pattern, test:tone, v4l2:/dev/videoN, alsa:hw:N, pulse:NAME, x11:DISPLAY,
pipewire:NAME (a PipeWire node; NAME.monitor what a sink plays; #SERIAL), portal:screen (the
screen of a Wayland desktop, through its portal); for sound also default (the sound server's
default source, a microphone) and desktop (what its default sink plays), as they are when the
recording starts, on the PulseAudio server or else PipeWire (pulse:default, pipewire:desktop
ask one of them).
Exit status: 0 done; 1 failed while running (a device failed or went away, a stream
recorded nothing, the file could not be written or renamed, PATH.part exists); 2 bad
command line, unknown device, or a final file that exists.
)";
}

}  // namespace Quolin::Host
