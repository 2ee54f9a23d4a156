// capture-record's command line: what each option sets, and what is refused.

#include <gtest/gtest.h>

#include "host/Options.h"

namespace Quolin::Host {
namespace {

Options Parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "capture-record");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(arguments.size()), argv.data());
}

TEST(Options, DefaultsRecordFiveSecondsOfTheTestDevices)
{
    const Options options = Parse({});
    EXPECT_EQ(options.mode, Options::Mode::Record);
    EXPECT_EQ(options.video, "test:pattern");
    EXPECT_EQ(options.audio, "test:tone");
    EXPECT_EQ(options.duration, 5000000);
    EXPECT_EQ(options.output, "./capture");
    EXPECT_TRUE(options.pixelFormat.empty());
    EXPECT_EQ(options.width, 0u);
    EXPECT_EQ(options.frameRate, Core::Rational(0));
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
    EXPECT_EQ(options.output, "/tmp/out");
    EXPECT_EQ(options.pixelFormat, "bgra");
    EXPECT_EQ(options.width, 1920u);
    EXPECT_EQ(options.height, 1080u);
    EXPECT_EQ(options.frameRate, Core::Rational(2997, 100));
    EXPECT_TRUE(options.verbositySet);
    EXPECT_EQ(options.verbosity, 30);
}

TEST(Options, RatesAsPeopleWriteThem)
{
    EXPECT_EQ(ParseFrameRate("30"), Core::Rational(30));
    EXPECT_EQ(ParseFrameRate("23.976"), Core::Rational(2997, 125));
    EXPECT_EQ(ParseFrameRate("30000/1001"), Core::Rational(30000, 1001));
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
    const Options watch = Parse({"--watch-devices", "--for", "3"});
    EXPECT_EQ(watch.mode, Options::Mode::WatchDevices);
    EXPECT_EQ(watch.watchFor, 3000000);
    EXPECT_EQ(Parse({"--help"}).mode, Options::Mode::Help);
}

TEST(Options, RefusesWhatMeansNothing)
{
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},
        {"-x"},
        {"--video"},
        {"--duration", "0"},
        {"--duration", "-1"},
        {"--duration", "nan"},
        {"--duration", "5s"},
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
    };
    for (const auto& arguments : refused) {
        std::string text;
        for (const auto& argument : arguments) text += argument + " ";
        EXPECT_THROW(Parse(arguments), UsageError) << text;
    }
}

}  // namespace
}  // namespace Quolin::Host
