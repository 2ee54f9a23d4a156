// capture-record's command line: what each option sets, and what is refused.

#include <gtest/gtest.h>

#include "host/FrameRates.h"
#include "host/Options.h"
#include "platform/media/MediaIds.h"

namespace Quolin::Host {
namespace {

// Runs capture-record's option parser on argument lists laid out as main would receive them, then
// compares the Options it returns, or the UsageError it throws, with what is expected. The tests
// go through Parse, which builds a new argv for each call, so no case leaves arguments behind for
// the next. Rates and sizes are also checked at their own functions, since their spellings have
// more edge cases than a few command lines can show. Larger sets of cases are tables walked by a
// loop, with the arguments or the expected message put into the failure text. Times in Options are
// whole microseconds.
Options Parse(std::vector<std::string> arguments)
{
    // Slot 0 holds the program name, as in main, so the first real argument stands at index 1.
    // This insertion has to come before the pointers are taken: it moves the strings, and pointers
    // into them would be left dangling.
    arguments.insert(arguments.begin(), "capture-record");
    std::vector<char*> argv;
    // By reference, because argv points into the strings themselves; a copy made for each turn
    // would be gone before the parser read it.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The closing null pointer is part of argv's convention but not of the count, which is why
    // argc comes from arguments and not from argv.
    argv.push_back(nullptr);
    // The strings and argv are destroyed on return, so Options has to hold its own copies of names
    // and paths; the tests read them afterwards.
    return ParseOptions(static_cast<int>(arguments.size()), argv.data());
}

TEST(Options, DefaultsRecordFiveSecondsOfTheTestDevices)
{
    const Options options = Parse({});
    EXPECT_EQ(options.mode, Options::Mode::Record);
    EXPECT_EQ(options.video, "test:pattern");
    EXPECT_EQ(options.audio, "test:tone");
    EXPECT_EQ(options.duration, 5000000);
    EXPECT_TRUE(options.outputs.empty()) << "a new name each time";
    EXPECT_EQ(options.videoCodecId, "");
    EXPECT_FALSE(options.overwrite);
    EXPECT_TRUE(options.pixelFormat.empty());
    // 0 can stand for a size or rate that was not asked for, because nobody can ask for it: 0x720
    // and a rate of 0 are refused.
    EXPECT_EQ(options.width, 0u);
    EXPECT_EQ(options.frameRate, Core::Rational(0));
    // A separate flag, so that a level given with -v can be told from a default that happens to
    // have the same value.
    EXPECT_FALSE(options.verbositySet);
}

TEST(Options, EachOptionSetsItsValue)
{
    const Options options =
        Parse({"--video", "x11::0", "--audio", "pulse:mic", "--duration", "2.5", "--output", "/tmp/out",
               "--pixel-format", "bgra", "--size", "1920x1080", "--rate", "29.97", "-v", "30"});
    EXPECT_EQ(options.video, "x11::0");
    EXPECT_EQ(options.audio, "pulse:mic");
    EXPECT_EQ(options.duration, 2500000);
    // A list, because --output may be given several times, one file for each.
    EXPECT_EQ(options.outputs, std::vector<std::string>{"/tmp/out"});
    EXPECT_EQ(options.pixelFormat, "bgra");
    EXPECT_EQ(options.width, 1920u);
    EXPECT_EQ(options.height, 1080u);
    // The decimal 29.97 becomes 30000/1001, about 29.97003, and not the 2997/100 it literally
    // spells.
    EXPECT_EQ(options.frameRate, Core::Rational(30000, 1001));
    EXPECT_TRUE(options.verbositySet);
    EXPECT_EQ(options.verbosity, 30);
}

// The NTSC decimals mean the NTSC rates, as ffmpeg's tool and players take them; other
// decimals and every fraction are taken as written. Listed and summed up, each is written
// as people write it.
TEST(Options, RatesAsPeopleWriteThem)
{
    // The written form is parsed into rate; decimal and listed are then made from the rate alone,
    // so they need not give back what was typed: 23.98 is printed as 23.976.
    struct Case {
        const char* written;
        Core::Rational rate;
        const char* decimal;
        const char* listed;
    };
    // 24000/1001 is about 23.97602, so 23.976 and 23.98 both mean it. 2997/100 is a fraction and
    // stays exact, yet its decimal is also 29.97; the fraction in the listed text is what tells it
    // from 30000/1001. Whole rates are listed without one.
    const Case cases[] = {
        {"30", Core::Rational(30), "30", "30"},
        {"29.97", Core::Rational(30000, 1001), "29.97", "29.97 (30000/1001)"},
        {"23.976", Core::Rational(24000, 1001), "23.976", "23.976 (24000/1001)"},
        {"23.98", Core::Rational(24000, 1001), "23.976", "23.976 (24000/1001)"},
        {"59.94", Core::Rational(60000, 1001), "59.94", "59.94 (60000/1001)"},
        {"30000/1001", Core::Rational(30000, 1001), "29.97", "29.97 (30000/1001)"},
        {"2997/100", Core::Rational(2997, 100), "29.97", "29.97 (2997/100)"},
        {"12.5", Core::Rational(25, 2), "12.5", "12.5 (25/2)"},
        {"24", Core::Rational(24), "24", "24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(ParseFrameRate(c.written), c.rate);
        EXPECT_EQ(RateDecimal(c.rate), c.decimal);
        EXPECT_EQ(RateText(c.rate), c.listed);
    }
    // StandardRate works on a rate already built. 2997/125 is exactly 23.976 and 2397/100 is
    // 23.97, and both move to 24000/1001; 25 is near no NTSC rate and comes back unchanged.
    EXPECT_EQ(StandardRate(Core::Rational(2997, 125)), Core::Rational(24000, 1001));
    EXPECT_EQ(StandardRate(Core::Rational(2397, 100)), Core::Rational(24000, 1001));
    EXPECT_EQ(StandardRate(Core::Rational(25)), Core::Rational(25));
    // Zero is refused as a number and as a fraction, and so is a zero or absent denominator.
    // "30fps" starts with a good number, so the whole text has to be consumed, not just its
    // beginning.
    for (const char* bad : {"", "0", "0/1", "1/0", "-5", "fast", "30fps", "1e3", "3/"}) {
        EXPECT_THROW(ParseFrameRate(bad), UsageError) << bad;
    }
}

TEST(Options, ListingsAndWatching)
{
    EXPECT_EQ(Parse({"--list-devices"}).mode, Options::Mode::ListDevices);
    const Options modes = Parse({"--list-modes", "test:pattern"});
    EXPECT_EQ(modes.mode, Options::Mode::ListModes);
    EXPECT_EQ(modes.modesDevice, "test:pattern");
    // --for has a meaning only beside --watch-devices; given alone it is refused.
    const Options watch = Parse({"--watch-devices", "--for", "3"});
    EXPECT_EQ(watch.mode, Options::Mode::WatchDevices);
    EXPECT_EQ(watch.watchFor, 3000000);
    EXPECT_EQ(Parse({"--help"}).mode, Options::Mode::Help);
}

TEST(Options, RefusesWhatMeansNothing)
{
    // Values that C's strtod would accept (nan, inf, 0x10, 1e3) are refused, so it alone cannot
    // decide what a duration is. Other rows are well formed but contradict each other, such as a
    // size without video, or a histogram without the sound it draws. 1023k is 1047552 bytes, just
    // under the 1M minimum, and 99999999999G is about 1.07e20 bytes, beyond a signed 64-bit count.
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},
        {"-x"},
        {"--video"},
        {"--duration", "0"},
        {"--duration", "-1"},
        {"--duration", "nan"},
        {"--duration", "5s"},
        {"--duration", "0x10"},
        {"--duration", "1e3"},
        {"--duration", "inf"},
        // Positive, but less than the microsecond that times are counted in: 0 would mean
        // an empty recording, and for --for, watching until interrupted.
        {"--duration", "0.0000001"},
        {"--watch-devices", "--for", "1e-7"},
        {"--size", "1280"},
        {"--size", "0x720"},
        {"--size", "1280x720x3"},
        {"--pixel-format", "nv12"},
        {"-v", "loud"},
        {"stray"},
        {"--video", "none", "--audio", "none"},
        {"--video", "histogram", "--audio", "none"},
        {"--video", "none", "--size", "640x480"},
        {"--video", "histogram", "--rate", "30"},
        {"--for", "3"},
        {"--list-devices", "--watch-devices"},
        {"--replay", "0"},
        {"--replay-memory", "512M"},
        {"--replay-dir", "/tmp"},
        {"--replay", "30", "--replay-memory", "1023k"},
        {"--replay", "30", "--replay-memory", "512X"},
        {"--replay", "30", "--replay-memory", "-1M"},
        {"--replay", "30", "--replay-memory", "99999999999G"},
        {"--replay", "30", "--video-codec", "qtrle"},
    };
    for (const auto& arguments : refused) {
        std::string text;
        for (const auto& argument : arguments) text += argument + " ";
        // Only the type of the exception is checked here; the wording has its own test below.
        // Parse takes its list by value, so the row stays as written.
        EXPECT_THROW(Parse(arguments), UsageError) << text;
    }
}

TEST(Options, SecondsAsDecimals)
{
    EXPECT_EQ(Parse({"--duration", ".5"}).duration, 500000);
    EXPECT_EQ(Parse({"--duration", "16"}).duration, 16000000);
    // One microsecond is the shortest duration that can be held; a tenth of it is refused above.
    EXPECT_EQ(Parse({"--duration", "0.000001"}).duration, 1);
}

// A replay buffer alone records no file and runs until stopped; beside --output, the file's
// length holds. Sizes count 1024s.
TEST(Options, ReplayBuffer)
{
    const Options alone = Parse({"--replay", "30"});
    EXPECT_EQ(alone.replay, 30000000);
    EXPECT_TRUE(alone.outputs.empty());
    // The default of five seconds gives way only because neither --output nor --duration was
    // given; the next two checks add one of them each.
    EXPECT_EQ(alone.duration, Options::UNTIL_STOPPED);
    // ParseSize refuses 0, so 0 is free to mean that no size was asked for.
    EXPECT_EQ(alone.replayMemory, 0) << "what fits the rate";
    EXPECT_EQ(Parse({"--replay", "30", "--duration", "60"}).duration, 60000000);
    EXPECT_EQ(Parse({"--replay", "30", "--output", "t.mkv"}).duration, 5000000);
    const Options placed = Parse({"--replay", "2.5", "--replay-memory", "512M", "--replay-dir", "/tmp"});
    EXPECT_EQ(placed.replay, 2500000);
    EXPECT_EQ(placed.replayMemory, 512LL << 20);
    EXPECT_EQ(placed.replayFolder, "/tmp");
    EXPECT_FALSE(Parse({}).WantsReplay());

    EXPECT_EQ(ParseSize("--replay-memory", "1048576"), 1 << 20);
    // 300 * 1024 is 307200 bytes, less than the 1M that --replay-memory demands. ParseSize still
    // returns it, so the minimum is applied outside this function.
    EXPECT_EQ(ParseSize("--replay-memory", "300k"), 300 << 10);
    // 2 * 2^30 is 2147483648, one more than a 32-bit int holds, hence the LL.
    EXPECT_EQ(ParseSize("--replay-memory", "2G"), 2LL << 30);
    EXPECT_EQ(ParseSize("--replay-memory", "64m"), 64 << 20);
    // One suffix letter may follow a whole number, and nothing may follow the letter: 12MB fails
    // on its B, 1.5G on its point.
    for (const char* bad : {"", "0", "0M", "1.5G", "M", "12MB", "-3", "1e9"}) {
        EXPECT_THROW(ParseSize("--replay-memory", bad), UsageError) << bad;
    }
}

// What is refused, and how it is said: the line names what is wrong.
TEST(Options, SaysWhatIsWrong)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* message;  // the start of what()
    };
    // Short options may be run together, so -xv is read letter by letter and the message names -x
    // alone. A long option may be shortened while it fits one name; --list fits two, and both are
    // listed. Where several files are given, each must suit the sources: t.mkv passes with --audio
    // none, and t.mp3 after it is the one refused.
    const Case cases[] = {
        {{"-xv", "3"}, "unknown option -x"},
        {{"--video", "none", "-xv", "3"}, "unknown option -x"},
        {{"--colour"}, "unknown option --colour"},
        {{"--list"}, "option --list is ambiguous: --list-devices, --list-modes"},
        {{"--overwrite=1"}, "--overwrite takes no value"},
        {{"-v"}, "-v needs a value"},
        {{"--duration", "0x10"}, "--duration takes a positive number of seconds, not '0x10'"},
        {{"-y", "-n"}, "-y replaces a file and -n never does"},
        {{"--video-codec", "vp9"}, "--video-codec takes h264, mjpeg or qtrle, not 'vp9'"},
        {{"--video-codec", "qtrle", "--output", "x.mkv"}, "--video-codec qtrle does not go into a .mkv file (into .mov)"},
        {{"--video-codec", "h264", "--output", "x.mov"}, "--video-codec h264 does not go into a .mov file (into .mkv)"},
        {{"--video", "none", "--video-codec", "h264"}, "--video-codec needs video, not --video none"},
        {{"--output", "x.ogg"}, "--output x.ogg: '.ogg' is not a container capture-record writes"},
        {{"--output", "dir/"}, "--output dir/ names a folder, not a file"},
        {{"--video", "x11::0", "--output", "t.wav"}, "a .wav file holds sound alone"},
        {{"--size", "640x480", "--output", "t.mp3"}, "a .mp3 file holds sound alone"},
        {{"--audio", "none", "--output", "t.aac"}, "a .aac file holds sound, and --audio none leaves none"},
        {{"--video", "none", "--output", "t.mkv"}, "a .mkv file holds video"},
        {{"--output", "t.mov", "--pixel-format", "yuv420p"}, "a .mov file takes packed RGB pictures, argb or bgra"},
        {{"--video", "histogram", "--video-codec", "qtrle"}, "--video-codec qtrle takes packed RGB pictures"},
        {{"--audio", "none", "--output", "t.mkv", "--output", "t.mp3"}, "a .mp3 file holds sound, and --audio none"},
        {{"--video", "x11::0", "--output", "t.wav", "--output", "t.mp3"}, "a .wav file holds sound alone"},
        {{"--replay-memory", "1G"}, "--replay-memory goes with --replay"},
        {{"--replay", "30", "--replay-memory", "1G5"}, "--replay-memory takes a size in bytes (512M, 2G, 300k), not '1G5'"},
        {{"--replay", "30", "--replay-memory", "100k"}, "--replay-memory takes at least 1M"},
        {{"--replay", "30", "--video-codec", "qtrle"}, "--replay keeps H.264 or MJPEG (into .mkv), not --video-codec qtrle"},
    };
    for (const Case& each : cases) {
        try {
            Parse(each.arguments);
            // Reached only when Parse threw nothing; without this line an accepted command would
            // pass unnoticed.
            ADD_FAILURE() << each.message << ": accepted";
        } catch (const UsageError& error) {
            // With position 0, rfind looks at the start of the text alone: it gives 0 when the
            // text begins with the message and npos otherwise. Rows may therefore stop before the
            // end of a long message.
            EXPECT_EQ(std::string(error.what()).rfind(each.message, 0), 0u) << error.what();
        }
    }
}

// The container and codec asked for decide what is recorded: sound alone for a sound
// container (the default video left out), argb pictures for QuickTime Animation (the layout it
// encodes), or bgra where asked.
TEST(Options, TheContainerDecidesWhatIsRecorded)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string video, pixelFormat, videoCodecId;
        bool overwrite;
    };
    // Extensions are matched without regard to case, as t.MP3 shows. A container alone can set the
    // pixel format but leaves the codec id empty: t.mov gives argb and no id, while --video-codec
    // qtrle gives both. -n leaves overwrite as it is by default.
    const Case cases[] = {
        {{}, "test:pattern", "", "", false},
        {{"--output", "t.wav"}, Options::NONE, "", "", false},
        {{"--output", "t.MP3"}, Options::NONE, "", "", false},
        {{"--output", "t.mov"}, "test:pattern", "argb", "", false},
        {{"--video-codec", "qtrle"}, "test:pattern", "argb", Proc::CODEC_ID_QTRLE, false},
        {{"--video-codec", "mjpeg", "--output", "t.mkv"}, "test:pattern", "", Proc::CODEC_ID_MJPEG, false},
        {{"--video", "histogram", "--video-codec", "h264"}, Options::HISTOGRAM, "", Proc::CODEC_ID_H264, false},
        {{"--output", "t.mov", "--pixel-format", "bgra", "-y"}, "test:pattern", "bgra", "", true},
        {{"--overwrite"}, "test:pattern", "", "", true},
        {{"-n"}, "test:pattern", "", "", false},
        // Several files: video is left out only when none of them holds it.
        {{"--output", "t.mkv", "--output", "t.mp3"}, "test:pattern", "", "", false},
        {{"--output", "t.wav", "--output", "t.mp3"}, Options::NONE, "", "", false},
        {{"--video-codec", "mjpeg", "--output", "t.mp3", "--output", "t.mkv"}, "test:pattern", "",
         Proc::CODEC_ID_MJPEG, false},
        {{"--output", "t.mp3", "--output", "t.mov"}, "test:pattern", "argb", "", false},
    };
    for (const Case& each : cases) {
        const Options options = Parse(each.arguments);
        // The first row has no arguments, so element 0 may be read only after the check for empty.
        const std::string label = each.arguments.empty() ? "(none)" : each.arguments[0] + " ...";
        EXPECT_EQ(options.video, each.video) << label;
        EXPECT_EQ(options.pixelFormat, each.pixelFormat) << label;
        EXPECT_EQ(options.videoCodecId, each.videoCodecId) << label;
        EXPECT_EQ(options.overwrite, each.overwrite) << label;
    }
}

// --audio given again adds a source; each may carry its gain and offset; the tracks are mixed
// unless asked otherwise, and kept apart only where the file holds several.
TEST(Options, SeveralSoundSources)
{
    const Options one = Parse({"--audio", "pulse:mic"});
    ASSERT_EQ(one.audioSources.size(), 1u);
    EXPECT_TRUE(one.audioSources[0].Plain());
    // A single plain source needs no mixing, but a gain on it is enough to require it, as gain=3
    // shows below.
    EXPECT_FALSE(one.MixesAudio());
    EXPECT_EQ(Parse({}).audioSources.size(), 1u);
    EXPECT_EQ(Parse({"--audio", "none"}).audioSources.size(), 0u);

    // Settings are taken off the device name at commas, but "b.monitor" is not of the form
    // name=value and so remains part of the name. Something like volume=2 does have that form and
    // is refused as an unknown option.
    const Options two = Parse({"--audio", "pulse:mic,gain=-6dB,offset=80ms", "--audio", "pulse:a,b.monitor,offset=-0.5s",
                               "--audio-tracks", "separate"});
    // audio holds the device of the first source, without its gain and offset.
    EXPECT_EQ(two.audio, "pulse:mic");
    ASSERT_EQ(two.audioSources.size(), 2u);
    EXPECT_EQ(two.audioSources[0].device, "pulse:mic");
    EXPECT_DOUBLE_EQ(two.audioSources[0].gainDb, -6);
    EXPECT_EQ(two.audioSources[0].offset, 80000);
    EXPECT_EQ(two.audioSources[1].device, "pulse:a,b.monitor");  // a comma of the name stays
    // Offsets may be negative: -0.5 s is -500000 microseconds.
    EXPECT_EQ(two.audioSources[1].offset, -500000);
    EXPECT_EQ(two.audioTracks, Options::AudioTracks::Separate);
    // True although the tracks are kept separate: MixesAudio does not mean that one mixed track is
    // written.
    EXPECT_TRUE(two.MixesAudio());
    EXPECT_TRUE(Parse({"--audio", "pulse:mic,gain=3"}).MixesAudio());
    // An offset without a unit counts milliseconds, so 40 becomes 40000 microseconds. A gain may
    // carry a plus sign, and dB may be left out.
    EXPECT_EQ(Parse({"--audio", "x,offset=40,gain=+2.5dB"}).audioSources[0].offset, 40000);

    struct Refused {
        std::vector<std::string> arguments;
        const char* message;
    };
    // The limits are 40 dB and 10 s either way, so 50dB and 11s fall just outside. none conflicts
    // with another source whichever comes first. Separate tracks are refused only with two sources
    // and a target that carries one track: a sound file, or a stream.
    const Refused refused[] = {
        {{"--audio", "pulse:mic", "--audio", "none"}, "--audio none records no sound: it goes with no other --audio"},
        {{"--audio", "none", "--audio", "pulse:mic"}, "--audio none records no sound: it goes with no other --audio"},
        {{"--audio", "pulse:mic,gain=loud"}, "--audio pulse:mic,gain=loud: gain takes decibels from -40dB to 40dB"},
        {{"--audio", "pulse:mic,gain=50dB"}, "gain takes decibels"},
        {{"--audio", "pulse:mic,offset=11s"}, "offset takes milliseconds or seconds up to 10 s either way"},
        {{"--audio", "pulse:mic,offset=1e3"}, "offset takes"},
        {{"--audio", "pulse:mic,gain=1,gain=2"}, "gain is given twice"},
        {{"--audio", "pulse:mic,volume=2"}, "unknown option 'volume=2' (gain=, offset=)"},
        {{"--audio", ",gain=1"}, "--audio takes a device, default, desktop or none"},
        {{"--audio-tracks", "apart"}, "--audio-tracks takes mixed or separate, not 'apart'"},
        {{"--audio", "a", "--audio", "b", "--audio-tracks", "separate", "--output", "t.mp3"},
         "--audio-tracks separate needs a file of several tracks, with video (.mkv, .mov): a .mp3 file holds one"},
        {{"--video", "none", "--audio", "a", "--audio", "b", "--audio-tracks", "separate"},
         "--audio-tracks separate needs a file of several tracks, with video (.mkv, .mov): a file of sound alone holds one"},
        {{"--video", "histogram", "--audio", "a", "--audio", "b"}, "--video histogram draws one sound source, not 2"},
        {{"--audio", "a", "--audio", "b", "--audio-tracks", "separate", "--output", "srt://127.0.0.1:9000"},
         "--audio-tracks separate cannot go to srt://127.0.0.1:9000: a stream carries one sound track"},
    };
    for (const Refused& each : refused) {
        try {
            Parse(each.arguments);
            // Each row has at least two arguments, so element 1 exists; element 0 is often just
            // --audio and would say little.
            ADD_FAILURE() << each.arguments[1] << " was taken";
        } catch (const UsageError& error) {
            // The message may stand anywhere in the text, unlike in SaysWhatIsWrong, because some
            // rows give only the part after the quoted argument.
            EXPECT_NE(std::string(error.what()).find(each.message), std::string::npos) << error.what();
        }
    }
    // One source needs no second track; the containers of video hold several.
    EXPECT_NO_THROW(Parse({"--audio", "a", "--audio-tracks", "separate", "--output", "t.mp3"}));
    EXPECT_NO_THROW(Parse({"--audio", "a", "--audio", "b", "--audio-tracks", "separate", "--output", "t.mov"}));
}

}  // namespace
}  // namespace Quolin::Host
