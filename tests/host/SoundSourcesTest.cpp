// capture-record with several sound sources, on a PulseAudio daemon of the test's own: two null
// sinks playing tones (PulseAudio's module-sine, at half of full scale), recorded through their
// monitors beside the test pattern, mixed into one track and kept apart; the names users know;
// a source whose device goes away in the middle.

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/support/SoundAnalysis.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {
namespace {

constexpr int RATE = 48000;
constexpr double FRAME = 1.0 / 30;
constexpr double SINE = 0.5;  // module-sine's amplitude
// The decoded sound of an AAC track holds the encoder's priming and the padding of its last
// frame besides what was recorded: 1024 samples each at most.
constexpr double AAC_EXTRA = 2 * 1024.0 / RATE;

class SoundSources : public PulseFixture {
protected:
    void SetUp() override
    {
        PulseFixture::SetUp();
        if (IsSkipped()) return;
        leftModule = LoadNullSink("left");
        rightModule = LoadNullSink("right");
        pulse.Pactl({"load-module", "module-sine", "sink=left", "frequency=440"});
        rightSine = Trimmed(pulse.Pactl({"load-module", "module-sine", "sink=right", "frequency=660"}));
    }

    ProcessResult Record(std::vector<std::string> arguments)
    {
        return RunProcess(Command(std::move(arguments)), {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(90));
    }

    // The amplitude of the tone of frequency in a stretch of the file's track.
    static double Level(const std::string& file, int track, double frequency, double from, double seconds = 1)
    {
        return ToneAmplitude(DecodedSound(file, track, RATE, from, seconds), RATE, frequency);
    }

    std::string leftModule, rightModule, rightSine;
    TempDir directory;
};

// Kept apart, each track holds its own tone alone at the sink's level; mixed (each at -6 dB),
// the one track holds both at half of that. The sound lasts as long as the pictures, within a
// frame, and the summary gives each source's seconds and peak.
TEST_F(SoundSources, TwoSinksMixedIntoOneTrackOrEachInItsOwn)
{
    const std::string apart = directory.File("apart.mkv"), mixed = directory.File("mixed.mkv");
    const ProcessResult separate =
        Record({"--video", "test:pattern", "--size", "640x480", "--audio", "pulse:left.monitor", "--audio",
                "pulse:right.monitor", "--audio-tracks", "separate", "--duration", "3", "--output", apart});
    ASSERT_EQ(separate.ExitCode(), 0) << separate.err;
    const ProcessResult together = Record({"--video", "test:pattern", "--size", "640x480", "--audio",
                                           "pulse:left.monitor,gain=-6dB", "--audio", "pulse:right.monitor,gain=-6dB",
                                           "--duration", "3", "--output", mixed});
    ASSERT_EQ(together.ExitCode(), 0) << together.err;

    const Probe apartProbe = Probe::Of(apart);
    ASSERT_EQ(apartProbe.streams.size(), 3u) << apartProbe.error;
    EXPECT_EQ(apartProbe.streams[0].type, "audio");
    EXPECT_EQ(apartProbe.streams[1].type, "audio");
    EXPECT_EQ(DecodeErrors(apart), "");
    EXPECT_NEAR(Level(apart, 0, 440, 1), SINE, 0.05);
    EXPECT_LT(Level(apart, 0, 660, 1), 0.01);
    EXPECT_NEAR(Level(apart, 1, 660, 1), SINE, 0.05);
    EXPECT_LT(Level(apart, 1, 440, 1), 0.01);

    const Probe mixedProbe = Probe::Of(mixed);
    ASSERT_EQ(mixedProbe.streams.size(), 2u) << mixedProbe.error;
    EXPECT_EQ(DecodeErrors(mixed), "");
    const double half = std::pow(10, -6.0 / 20);
    EXPECT_NEAR(Level(mixed, 0, 440, 1), SINE * half, 0.03);
    EXPECT_NEAR(Level(mixed, 0, 660, 1), SINE * half, 0.03);
    const Probe::Stream* video = mixedProbe.Find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_NEAR(SoundLength(mixed) - AAC_EXTRA / 2, 3, FRAME);
    EXPECT_NEAR(LastPacketTime(mixed, "video") + FRAME, 3, FRAME);

    for (const std::string& err : {separate.err, together.err}) {
        EXPECT_NE(err.find("    pulse:left.monitor: 3.0"), std::string::npos) << err;
        EXPECT_NE(err.find("    pulse:right.monitor: 3.0"), std::string::npos) << err;
        EXPECT_NE(err.find("[left.monitor -6."), std::string::npos) << err;  // the sink's level, before the gain
    }
}

// default and desktop are the server's default source and what its default sink plays, as they
// are when the recording starts; --list-devices says what each names.
TEST_F(SoundSources, DefaultAndDesktopAreTheServersDefaults)
{
    pulse.Pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=880"});
    pulse.Pactl({"set-default-source", "mic"});
    pulse.Pactl({"set-default-sink", "right"});
    const ProcessResult listed = Record({"--list-devices"});
    EXPECT_NE(listed.out.find("default\taudio\tpulse\tthe default source: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" (pulse:mic)\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("desktop\taudio\tpulse\twhat the desktop plays: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" (pulse:right.monitor)\n"), std::string::npos) << listed.out;

    const std::string file = directory.File("names.mkv");
    const ProcessResult result = Record({"--video", "test:pattern", "--size", "640x480", "--audio", "default", "--audio",
                                         "pulse:desktop", "--audio-tracks", "separate", "--duration", "2", "--output", file});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_GT(Level(file, 0, 880, 0.5), 0.1);
    EXPECT_LT(Level(file, 0, 660, 0.5), 0.01);
    EXPECT_NEAR(Level(file, 1, 660, 0.5), SINE, 0.05);

    // Without a default sink there is nothing the desktop plays.
    pulse.Pactl({"unload-module", rightSine});
    pulse.Pactl({"unload-module", rightModule});
    pulse.Pactl({"unload-module", leftModule});
    const ProcessResult none = Record({"--audio", "desktop", "--output", directory.File("none.mkv")});
    EXPECT_EQ(none.ExitCode(), 2) << none.err;
    EXPECT_NE(none.err.find("capture-record: desktop: the PulseAudio server names no default sink whose sound to record"),
              std::string::npos)
        << none.err;
}

// A sink that goes away in the middle (its module unloaded) takes its monitor along: the
// recording goes on with the other sink's sound and the pictures to its end, says so at once and
// in the summary, and ends with exit status 1.
TEST_F(SoundSources, ASourceLostInTheMiddleLeavesTheOthersToTheEnd)
{
    const std::string file = directory.File("lost.mkv");
    ChildProcess child(Command({"--video", "test:pattern", "--size", "640x480", "--audio", "pulse:left.monitor,gain=-6dB",
                                "--audio", "pulse:right.monitor,gain=-6dB", "--duration", "6", "--output", file}),
                       {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) { return ProgressSeconds(err) >= 2; },
                                    std::chrono::seconds(30)))
        << child.Err();
    // Its tone first: the server would move the tone of a sink that goes to the other sink.
    pulse.Pactl({"unload-module", rightSine});
    pulse.Pactl({"unload-module", rightModule});
    const int status = child.Wait(std::chrono::seconds(60));
    const std::string err = child.Err();
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("; the recording goes on with the other sound"), std::string::npos) << err;
    EXPECT_NE(err.find("    pulse:right.monitor: "), std::string::npos) << err;
    EXPECT_NE(err.find(", went away at "), std::string::npos) << err;
    EXPECT_EQ(Trimmed(child.Out()), file);

    EXPECT_EQ(DecodeErrors(file), "");
    EXPECT_NEAR(SoundLength(file) - AAC_EXTRA / 2, 6, FRAME);
    EXPECT_NEAR(LastPacketTime(file, "video") + FRAME, 6, FRAME);
    const double half = std::pow(10, -6.0 / 20);
    EXPECT_NEAR(Level(file, 0, 440, 4.5), SINE * half, 0.03) << "the other sink's sound to the end";
    EXPECT_NEAR(Level(file, 0, 660, 0.5), SINE * half, 0.03);
    EXPECT_LT(Level(file, 0, 660, 4.5), 0.005) << "silence where the lost sink's sound was";
}

}  // namespace
}  // namespace Quolin::Test
