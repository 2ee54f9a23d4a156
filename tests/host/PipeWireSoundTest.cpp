// The names users know on a PipeWire desktop, in a private desktop session (PipeWire and
// WirePlumber, no PulseAudio server): desktop is what the default sink plays, as the session
// manager names it when the recording starts.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/platform/linux/support/DesktopSession.h"
#include "tests/support/SoundAnalysis.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {
namespace {

class PipeWireSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!session.Running()) GTEST_SKIP() << "no desktop session: " << session.Problem();
    }

    ProcessResult Record(std::vector<std::string> arguments)
    {
        return RunProcess(Command(std::move(arguments)), session.Environment(), std::chrono::seconds(60));
    }

    // Waits until what the session manager names as key (default.audio.sink) holds name.
    bool WaitForDefault(const std::string& key, const std::string& name)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            const std::string said = session.Run({"pw-metadata", "-n", "default", "0", key}).out;
            if (said.find("\"name\":\"" + name + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    DesktopSession session;
    TempDir files;
};

TEST_F(PipeWireSound, DesktopIsWhatTheDefaultSinkPlays)
{
    ASSERT_EQ(session
                  .Run({"pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=speaker media.class=Audio/Sink "
                        "object.linger=true audio.position=[FL FR] }"})
                  .ExitCode(),
              0);
    ASSERT_TRUE(WaitForDefault("default.audio.sink", "speaker"))
        << session.Run({"pw-metadata", "-n", "default"}).out;
    const std::string sine = files.File("sine.wav");
    ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=60",
                          "-af", "pan=stereo|c0=c0|c1=c0", "-y", sine})
                  .ExitCode(),
              0);
    ChildProcess player({"pw-play", "--target", "speaker", sine}, session.Environment());

    const ProcessResult listed = Record({"--list-devices"});
    EXPECT_NE(listed.out.find("desktop\taudio\tpipewire\twhat the desktop plays: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" (pipewire:speaker.monitor)\n"), std::string::npos) << listed.out;

    for (const char* name : {"desktop", "pipewire:desktop"}) {
        const std::string file = files.File(std::string(name == std::string("desktop") ? "bare" : "named") + ".mp3");
        const ProcessResult result = Record({"--video", "none", "--audio", name, "--duration", "2", "--output", file});
        ASSERT_EQ(result.ExitCode(), 0) << name << ": " << result.err;
        // FFmpeg's sine is at 1/8 of full scale.
        EXPECT_NEAR(ToneAmplitude(DecodedSound(file, 0, 48000, 0.5, 1), 48000, 660), 0.125, 0.02) << name;
    }
    // No session manager names a default source here: there is none.
    const ProcessResult none = Record({"--video", "none", "--audio", "pipewire:default", "--output", files.File("none")});
    EXPECT_EQ(none.ExitCode(), 2) << none.err;
    EXPECT_NE(none.err.find("capture-record: pipewire:default: "), std::string::npos) << none.err;
}

}  // namespace
}  // namespace Quolin::Test
