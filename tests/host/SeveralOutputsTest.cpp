// One capture into several files at once (--output given more than once): each file decodes
// clean, all hold the same stretch of the same sound, and one that cannot be written fails
// alone while the others are kept. Files are checked by decoding them.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/host/SmallDisk.h"
#include "tests/host/Sound.h"

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;
constexpr int RATE = 48000;

struct Outputs {
    const char* label;
    std::vector<std::string> files;  // in the test's directory; the first holds video
};

class SeveralOutputs : public ::testing::TestWithParam<Outputs> {
protected:
    TempDir directory;
};

// Each file is named on stdout in the order given and has a summary of its own; each decodes
// clean; the one with video has it, the sound containers have sound alone; all last the same
// within a frame; and their sound is the same tone at the same level. The tone (two steady
// sines) repeats every 1/220 s, so where the sounds line up is known only to that, which
// every codec's delay is within anyway. Each of the 60 pictures is in the file or reported
// skipped (a loaded machine may skip some).
TEST_P(SeveralOutputs, RecordTheSameCaptureIntoEachFile)
{
    std::vector<std::string> arguments = {"--duration", "2"};
    std::vector<std::string> paths;
    for (const std::string& file : GetParam().files) {
        paths.push_back(directory.File(file));
        arguments.insert(arguments.end(), {"--output", paths.back()});
    }
    const ProcessResult result = RunProcess(Command(arguments));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    std::string listed;
    for (const std::string& path : paths) listed += path + "\n";
    EXPECT_EQ(result.out, listed);
    EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory.Path()), {})),
              paths.size())
        << "no .part left";

    EXPECT_EQ(LinesStartingWith(result.err, "capture-record: ").size(), paths.size()) << result.err;
    const std::vector<float> reference = DecodedSound(paths.front());
    const double length = static_cast<double>(reference.size()) / 2 / RATE;
    EXPECT_NEAR(length, 2.0, FRAME);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        SCOPED_TRACE(path);
        EXPECT_NE(result.err.find(" in " + path + "\n"), std::string::npos) << "its own summary";
        EXPECT_EQ(DecodeErrors(path), "");
        const Probe probe = Probe::Of(path);
        const Probe::Stream* video = probe.Find("video");
        EXPECT_EQ(video != nullptr, i == 0);
        if (video) {
            const Counted pictures = SummaryCounts(result.err, "video", path);
            EXPECT_EQ(video->frames, pictures.frames) << result.err;
            EXPECT_LE(video->frames, 61);
            EXPECT_GE(video->frames + pictures.skipped, 59) << result.err;
        }
        const std::vector<float> sound = DecodedSound(path);
        EXPECT_NEAR(static_cast<double>(sound.size()) / 2 / RATE, length, FRAME) << "the same length";
        if (i > 0) {
            EXPECT_GT(BestMatch(reference, sound, RATE / 20), 0.99) << "the same sound";
        }
    }
}

const Outputs OUTPUTS[] = {
    {"MkvAndMp3", {"take.mkv", "take.mp3"}},
    {"MkvMp3AndWav", {"take.mkv", "take.mp3", "take.wav"}},
};

std::string OutputsName(const ::testing::TestParamInfo<Outputs>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(CaptureRecord, SeveralOutputs, ::testing::ValuesIn(OUTPUTS), OutputsName);

// The file with video goes to a disk that fills within two seconds: that output fails, said at
// once in a line that names it and where it was cut short, and what of it plays is kept under
// its name right then, while the sound files go on; they record to their end and are kept.
// Each is named on stdout, in the order given; the exit code is 1.
TEST(SeveralOutputs, OneOnAFullDiskEndsAloneAndTheOthersAreKept)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir directory;
    SmallDisk disk(directory.File("small"), "2m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason;
    const std::string full = disk.path + "/take.mkv";
    const std::string mp3 = directory.File("take.mp3"), wav = directory.File("take.wav");
    ChildProcess child(Command({"--duration", "4", "--output", full, "--output", mp3, "--output", wav}));
    ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) {
        return err.find("No space left on device") != std::string::npos;
    })) << child.Err();
    // The paths come at the end: the others are still recording.
    EXPECT_EQ(child.Out(), "");
    EXPECT_TRUE(std::filesystem::exists(full)) << "kept at once";
    EXPECT_FALSE(std::filesystem::exists(full + ".part"));
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Err();
    const std::vector<std::string> said = LinesStartingWith(child.Err(), "capture-record: Cannot write to '" + full);
    ASSERT_EQ(said.size(), 1u) << child.Err();
    EXPECT_NE(said[0].find(".part': No space left on device; the recording is cut short at "), std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find(" in " + full + "; the other files go on"), std::string::npos) << said[0];
    EXPECT_EQ(child.Out(), full + "\n" + mp3 + "\n" + wav + "\n");
    EXPECT_EQ(DecodeErrors(full), "");
    EXPECT_GE(Probe::Of(full).duration, 0.4);
    for (const std::string& kept : {mp3, wav}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(DecodeErrors(kept), "");
        EXPECT_NEAR(static_cast<double>(DecodedSound(kept).size()) / 2 / RATE, 4.0, FRAME) << "recorded to the end";
    }
}

// A device that goes away ends every output as it ends one: each file keeps what was recorded
// and is named, one line says what went away, and the exit status says it failed.
TEST(SeveralOutputs, ADeviceThatGoesAwayLeavesEveryFileWithWhatWasRecorded)
{
    PulseDaemon pulse;
    if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
    std::string module = pulse.Pactl({"load-module", "module-null-sink", "sink_name=vanishing"});
    module.erase(module.find_last_not_of(" \n") + 1);
    TempDir directory;
    const std::string mp3 = directory.File("take.mp3"), wav = directory.File("take.wav");
    ChildProcess child(Command({"--video", "none", "--audio", "pulse:vanishing.monitor", "--duration", "10",
                                "--output", mp3, "--output", wav}),
                       {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 2;
    })) << child.Err();
    pulse.Pactl({"unload-module", module});
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Err();
    EXPECT_EQ(child.Out(), mp3 + "\n" + wav + "\n");
    EXPECT_EQ(LinesStartingWith(child.Err(), "capture-record: pulse:vanishing.monitor: ").size(), 1u) << child.Err();
    std::vector<double> lengths;
    for (const std::string& kept : {mp3, wav}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(DecodeErrors(kept), "");
        lengths.push_back(static_cast<double>(DecodedSound(kept).size()) / 2 / RATE);
        EXPECT_GE(lengths.back(), 1.9) << "what had been recorded";
        EXPECT_FALSE(std::filesystem::exists(kept + ".part"));
    }
    EXPECT_NEAR(lengths[0], lengths[1], FRAME) << "both end where the device went";
}

// The rules of one file hold for each: a final name that exists is refused (exit 2), a part
// that exists (another recording's) fails the start (exit 1); either way before anything is
// recorded, with no part of the other output left behind and the existing file untouched.
TEST(SeveralOutputs, AFileOfOneOutputThatExistsStopsAllBeforeRecording)
{
    const struct {
        const char* existing;
        int exitCode;
    } cases[] = {{"take.mp3", 2}, {"take.mp3.part", 1}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.existing);
        TempDir directory;
        WriteFile(directory.File(each.existing), "another recording");
        const ProcessResult result = RunProcess(Command(
            {"--duration", "1", "--output", directory.File("take.mkv"), "--output", directory.File("take.mp3")}));
        EXPECT_EQ(result.ExitCode(), each.exitCode) << result.err;
        EXPECT_NE(result.err.find(directory.File(each.existing)), std::string::npos) << result.err;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1);
        EXPECT_EQ(ReadFile(directory.File(each.existing)), "another recording");
    }
}

// Names that could end as one file are refused before anything is recorded.
TEST(SeveralOutputs, TwoOutputsThatCouldEndAsOneFileAreRefused)
{
    TempDir directory;
    const ProcessResult result = RunProcess(
        Command({"--duration", "1", "--output", directory.File("take"), "--output", directory.File("take.mkv")}));
    EXPECT_EQ(result.ExitCode(), 2) << result.err;
    EXPECT_NE(result.err.find("could both end as " + directory.File("take.mkv")), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

}  // namespace
}  // namespace Quolin::Test
