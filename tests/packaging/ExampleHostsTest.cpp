// The example hosts, built against the installed package with CMake and with pkg-config
// (BuildExamples.cmake), run as a user runs them: record-pause records the tone with a pause
// and reads the pictures of it on a second consumer; watch-devices hears PulseAudio sinks and
// PipeWire nodes come and go, each daemon the test's own.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/platform/linux/support/DesktopSession.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {
namespace {

// The example built both ways.
std::vector<std::string> Builds(const std::string& example)
{
    const std::string root = EXAMPLES_DIR;
    return {root + "/cmake/" + example + "/" + example, root + "/pkgconfig/" + example};
}

std::string Probed(const std::string& file, const std::string& entries)
{
    return RunProcess({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", file}).out;
}

// The tone, 1 s, a pause of 1.5 s, 1 s more: the file lasts the time recorded, not the time
// the recording took; a picture of the sound was read all the while.
TEST(RecordPauseExample, RecordsTheToneWithoutThePauseAndDrawsIt)
{
    for (const std::string& program : Builds("record-pause")) {
        SCOPED_TRACE(program);
        TempDir directory;
        const std::string file = directory.File("take.mp3");
        const ProcessResult result = RunProcess({program, file}, {"PULSE_SERVER=unix:/nonexistent/native"});
        ASSERT_EQ(result.ExitCode(), 0) << result.err;
        EXPECT_EQ(result.out.substr(0, file.size() + 1), file + "\n");
        const size_t paused = result.out.find("paused ");
        ASSERT_NE(paused, std::string::npos) << result.out;
        EXPECT_GE(std::atol(result.out.c_str() + paused + 7), 1000) << result.out;
        const size_t drawn = result.out.find("; ", paused);
        ASSERT_NE(drawn, std::string::npos) << result.out;
        EXPECT_GT(std::atol(result.out.c_str() + drawn + 2), 0) << result.out;

        EXPECT_EQ(Probed(file, "stream=codec_name"), "mp3\n");
        // 3.5 s of wall time; without the pause left out it would last that long. A loaded
        // machine may start it late: at least 1 s of sound.
        const double length = std::atof(Probed(file, "format=duration").c_str());
        EXPECT_GT(length, 1.0);
        EXPECT_LT(length, 3.0);
        const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
        EXPECT_EQ(decoded.ExitCode(), 0);
        EXPECT_EQ(decoded.err, "");
    }
}

TEST(RecordPauseExample, NeverReplacesAFile)
{
    TempDir directory;
    const std::string file = directory.File("take.mp3");
    { std::ofstream(file) << "the user's own"; }
    const ProcessResult result = RunProcess({Builds("record-pause")[0], file}, {"PULSE_SERVER=unix:/nonexistent/native"});
    EXPECT_EQ(result.ExitCode(), 1);
    EXPECT_NE(result.err.find("exists"), std::string::npos) << result.err;
    EXPECT_EQ(RunProcess({"cat", file}).out, "the user's own");
}

// Waits for line in what watch printed; false after 20 s.
bool Printed(ChildProcess& watch, const std::string& line)
{
    return watch.WaitForOutput([&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; });
}

using WatchDevicesOnPulseAudio = PulseFixture;

TEST_F(WatchDevicesOnPulseAudio, HearsASinkComeAndGo)
{
    for (const std::string& program : Builds("watch-devices")) {
        SCOPED_TRACE(program);
        ChildProcess watch({program, "60"});
        ASSERT_TRUE(Printed(watch, "present\ttest:tone\taudio\t")) << watch.Out() << watch.Err();
        const std::string module = LoadNullSink("speaker");
        EXPECT_TRUE(Printed(watch, "added\tpulse:speaker.monitor\taudio\t")) << watch.Out() << watch.Err();
        EXPECT_TRUE(Printed(watch, "devices changed")) << watch.Out() << watch.Err();
        pulse.Pactl({"unload-module", module});
        EXPECT_TRUE(Printed(watch, "removed\tpulse:speaker.monitor\taudio\t")) << watch.Out() << watch.Err();
    }
}

TEST(WatchDevicesOnPipeWire, HearsANodeComeAndGo)
{
    DesktopSession session;
    if (!session.Running()) GTEST_SKIP() << "no desktop session: " << session.Problem();
    ChildProcess watch({Builds("watch-devices")[1], "60"}, session.Environment());
    ASSERT_TRUE(Printed(watch, "present\ttest:pattern\tvideo\t")) << watch.Out() << watch.Err();
    const ProcessResult made = session.Run(
        {"pw-cli", "create-node", "adapter",
         "{ factory.name=support.null-audio-sink node.name=speaker media.class=Audio/Sink object.linger=true "
         "audio.position=[FL FR] }"});
    ASSERT_EQ(made.ExitCode(), 0) << made.err;
    EXPECT_TRUE(Printed(watch, "added\tpipewire:speaker.monitor\taudio\t")) << watch.Out() << watch.Err();
    // A daemon that goes away takes its nodes along.
    session.StopDaemon("pipewire");
    EXPECT_TRUE(Printed(watch, "removed\tpipewire:speaker.monitor\taudio\t")) << watch.Out() << watch.Err();
}

}  // namespace
}  // namespace Quolin::Test
