// capture-record on PulseAudio sources of a private daemon, end to end: what the back end
// delivers, as it ends up in a file. Not run under ThreadSanitizer: the recorder hands its
// reports to Qt's event loop, whose locks it cannot see.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/support/FFmpegTools.h"
#include "tests/support/TempDir.h"

namespace Quolin::Backend {
namespace {

using PulseRecording = Quolin::Test::PulseFixture;

// A recording of a monitor that carries a tone has the tone throughout, from its first
// moment (no silent hole where the server's times jittered), and lasts as long as asked.
TEST_F(PulseRecording, OfAToneHasNoHoleAndItsLength)
{
    LoadNullSink("speaker");
    pulse.Pactl({"load-module", "module-sine", "sink=speaker", "frequency=440"});
    Quolin::Test::TempDir directory;
    const std::string output = directory.File("tone");
    const Quolin::Test::ProcessResult result =
        Quolin::Test::RunProcess({CAPTURE_RECORD, "--video", "none", "--audio", "pulse:speaker.monitor", "--duration",
                                  "3", "--output", output},
                                 {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const std::string file = output + ".mp3";
    using Quolin::Test::Quote;
    using Quolin::Test::RunCommand;
    const std::string silences = RunCommand("ffmpeg -nostdin -i " + Quote(file) +
                                            " -af silencedetect=noise=-30dB:duration=0.02 -f null - 2>&1");
    EXPECT_EQ(silences.find("silence_start"), std::string::npos) << silences;
    const double seconds =
        std::stod(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file)));
    // MP3 frames are 1152 samples: the last one may run on.
    EXPECT_NEAR(seconds, 3.0, 0.05);
}

// The recorder, whose start waits for the session's, gives up on a source that never
// delivers, saying which, instead of starting for ever.
TEST_F(PulseRecording, GivesUpOnASourceThatNeverDelivers)
{
    LoadNullSink("mute");
    pulse.Pactl({"suspend-sink", "mute", "1"});
    Quolin::Test::TempDir directory;
    const Quolin::Test::ProcessResult result = Quolin::Test::RunProcess(
        {CAPTURE_RECORD, "--video", "none", "--audio", "pulse:mute.monitor", "--output", directory.File("mute")},
        {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(30));
    EXPECT_EQ(result.ExitCode(), 1);
    EXPECT_NE(result.err.find("pulse:mute.monitor: delivered no sound within 5 s"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace Quolin::Backend
