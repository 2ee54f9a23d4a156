// Recordings through a stall longer than the streams' read time-outs (4 s for sound, 5 s for
// pictures): the recorder itself stopped (SIGSTOP: every thread at once, as a closed laptop lid
// or a debugger does), and a sound server stopped under it. Once the stall is over the sound
// and the pictures go on to the end of the file, and the two stay in step.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/Probe.h"

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;
constexpr auto STALL = std::chrono::seconds(6);
// The recording goes on this long after the stall, and its checks look at the end of it.
constexpr double AFTER = 1.5;
const std::string LENGTH = "10";

std::vector<std::string> Command(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), CAPTURE_RECORD);
    return arguments;
}

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The stretches of the file's sound quieter than -50 dB for 0.2 s or more.
std::vector<Span> Silences(const std::string& file) { return Quolin::Test::Silences(file, -50, 0.2); }

// Runs a recording of LENGTH seconds, calling stall once it has been going for a while;
// the file it gives, or "" with the test failed. What the recorder said goes into log.
template <class Stall>
std::string RecordThrough(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                          const std::string& file, std::string& log, Stall stall)
{
    ChildProcess child(Command(arguments), environment);
    // The first progress line comes as the encoder starts.
    EXPECT_TRUE(child.WaitForOutput(
        [](const std::string&, const std::string& err) { return err.find(" frames ") != std::string::npos; }))
        << child.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stall(child);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "\n" << child.Err();
    log = child.Err();
    return ::testing::Test::HasFailure() ? "" : file;
}

// The sound of file has no silence in its last AFTER seconds: it came back after the stall.
void ExpectSoundToTheEnd(const std::string& file, double length)
{
    for (const Span& silence : Silences(file)) {
        EXPECT_LT(silence.end, length - AFTER) << "silent from " << silence.start << " s to " << silence.end << " s";
    }
}

TEST(Stall, OfTheRecorderLeavesSoundAndMovingPicturesAfterItInStep)
{
    TempDir directory;
    std::string log;
    const std::string file = RecordThrough({"--duration", LENGTH, "--output", directory.File("capture")}, {},
                                           directory.File("capture.mkv"), log, [](ChildProcess& recorder) {
                                               recorder.Signal(SIGSTOP);
                                               std::this_thread::sleep_for(STALL);
                                               recorder.Signal(SIGCONT);
                                           });
    ASSERT_FALSE(file.empty());
    SCOPED_TRACE("the recorder said:\n" + log);
    const double length = Number(LENGTH);
    ExpectSoundToTheEnd(file, length);

    // After the stall the pictures come on their grid again (a loaded machine may skip one,
    // leaving its slot empty), and they move.
    std::vector<double> late;
    for (double time : PictureTimes(file)) {
        if (time >= length - AFTER && time < length - 0.3) late.push_back(time);
    }
    ASSERT_GE(late.size(), 10u);
    for (size_t i = 1; i < late.size(); ++i) {
        const double step = late[i] - late[i - 1];
        EXPECT_GE(step, FRAME - 0.002) << "at " << late[i];
        EXPECT_NEAR(step, std::round(step / FRAME) * FRAME, 0.002) << "at " << late[i];
    }
    const std::vector<std::string> hashes = PictureHashes(file, 3, length - AFTER);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 3u) << "still pictures";

    // In step: as much sound as there is time line, and the pictures end with it. (The sound
    // counts the AAC encoder's 1024 samples of priming.)
    EXPECT_NEAR(SoundLength(file), length, 0.05);
    const std::vector<double> all = PictureTimes(file);
    ASSERT_FALSE(all.empty());
    EXPECT_NEAR(all.back() + FRAME, length, 2 * FRAME);
    EXPECT_EQ(DecodeErrors(file), "");
}

// A stall that lasts past the length: what the devices give after it lies beyond the end.
// Both streams end together at the length, the pictures with the last one before the stall
// shown until the end (at the frame rate, the slots repeating it), and the summary's figures
// are the file's: what it lacks is skipped, and the slots repeated are what was filled.
TEST(Stall, PastTheLengthEndsBothStreamsAtIt)
{
    TempDir directory;
    std::string log;
    const double length = 4;
    const std::string file = RecordThrough({"--duration", "4", "--output", directory.File("capture")}, {},
                                           directory.File("capture.mkv"), log, [](ChildProcess& recorder) {
                                               recorder.Signal(SIGSTOP);
                                               std::this_thread::sleep_for(std::chrono::seconds(4));
                                               recorder.Signal(SIGCONT);
                                           });
    ASSERT_FALSE(file.empty());
    SCOPED_TRACE("the recorder said:\n" + log);
    const std::vector<double> pictures = PictureTimes(file);
    ASSERT_FALSE(pictures.empty());
    // The last slot is the one the length falls in: the picture in it shows until the end.
    EXPECT_GT(pictures.back(), length - FRAME);
    EXPECT_LT(pictures.back(), length);
    for (size_t i = 1; i < pictures.size(); ++i) EXPECT_NEAR(pictures[i] - pictures[i - 1], FRAME, 0.002) << "at " << pictures[i];
    // (The sound counts the AAC encoder's 1024 samples of priming.)
    EXPECT_NEAR(SoundLength(file), length, 0.05);

    long long frames = -1, skipped = -1, fillers = -1, repeated = -1;
    double filled = -1;
    const size_t summary = log.find("  video: ");
    ASSERT_NE(summary, std::string::npos);
    ASSERT_EQ(std::sscanf(log.c_str() + summary, "  video: %lld frames, %lld skipped, %lld filler, %lf s filled, %lld repeated",
                          &frames, &skipped, &fillers, &filled, &repeated),
              5);
    EXPECT_EQ(static_cast<long long>(pictures.size()), frames + repeated);
    EXPECT_EQ(skipped, repeated) << "the pictures the file lacks";
    EXPECT_GT(repeated, 10) << "the stall's";
    EXPECT_NEAR(filled, repeated * FRAME, 0.011);
    EXPECT_EQ(DecodeErrors(file), "");
}

TEST(Stall, OfASoundServerLeavesTheSoundComingBackAfterIt)
{
    PulseDaemon pulse;
    if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
    pulse.Pactl({"load-module", "module-null-sink", "sink_name=stalled"});
    TempDir directory;
    const std::string tone = directory.File("tone.wav");
    ASSERT_EQ(RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=60",
                          "-ac", "2", tone})
                  .ExitCode(),
              0);
    const std::vector<std::string> environment{"PULSE_SERVER=" + pulse.Server()};
    ChildProcess player({"paplay", "--device=stalled", tone}, environment);

    std::string log;
    const std::string file =
        RecordThrough({"--video", "none", "--audio", "pulse:stalled.monitor", "--duration", LENGTH, "--output",
                       directory.File("capture")},
                      environment, directory.File("capture.mp3"), log, [&pulse](ChildProcess&) {
                          pulse.Signal(SIGSTOP);
                          std::this_thread::sleep_for(STALL);
                          pulse.Signal(SIGCONT);
                      });
    ASSERT_FALSE(file.empty());
    SCOPED_TRACE("the recorder said:\n" + log);
    const std::vector<Span> silences = Silences(file);
    EXPECT_FALSE(silences.empty()) << "the stall was not heard: the test did not stall the server";
    ExpectSoundToTheEnd(file, Number(LENGTH));
    EXPECT_EQ(DecodeErrors(file), "");
}

}  // namespace
}  // namespace Quolin::Test
