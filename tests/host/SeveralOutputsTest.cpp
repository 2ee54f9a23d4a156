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

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;
constexpr int RATE = 48000;

// The file's sound decoded to 48 kHz stereo floats, interleaved, with what the container says
// of the codec's delay taken off (MP3's priming, AAC's in Matroska).
std::vector<float> DecodedSound(const std::string& path)
{
    const ProcessResult decoded = RunProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
    std::vector<float> samples(decoded.out.size() / sizeof(float));
    std::memcpy(samples.data(), decoded.out.data(), samples.size() * sizeof(float));
    return samples;
}

// How alike two sounds are where they match best, from -1 to 1: the normalised correlation of
// a stretch of a from half a second on with b, moved by up to maxLag samples either way (what
// a codec's delay may shift it by).
double BestMatch(const std::vector<float>& a, const std::vector<float>& b, int maxLag)
{
    const size_t begin = RATE / 2, length = RATE / 5;  // frames
    if (a.size() < 2 * (begin + length) || b.size() < 2 * (begin + length + static_cast<size_t>(maxLag))) return -2;
    double best = -1;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 2 * begin; i < 2 * (begin + length); ++i) {
            const double x = a[i], y = b[static_cast<size_t>(static_cast<long long>(i) + 2 * lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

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
// every codec's delay is within anyway.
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
            EXPECT_NEAR(static_cast<double>(video->frames) * FRAME, 2.0, FRAME);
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

// The file with video goes to a disk that fills within a second: that output fails, said in a
// line that names it, and its part is gone; the sound files go on to their end and are kept,
// named on stdout; the exit code is 1.
TEST(SeveralOutputs, OneOnAFullDiskFailsAloneAndTheOthersAreKept)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir directory;
    SmallDisk disk(directory.File("small"));
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason;
    const std::string full = disk.path + "/take.mkv";
    const std::string mp3 = directory.File("take.mp3"), wav = directory.File("take.wav");
    const ProcessResult result =
        RunProcess(Command({"--duration", "2", "--output", full, "--output", mp3, "--output", wav}));
    EXPECT_EQ(result.ExitCode(), 1) << result.err;
    EXPECT_NE(result.err.find(full + ".part': No space left on device"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, mp3 + "\n" + wav + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(disk.path)) << "the failed part is removed";
    for (const std::string& kept : {mp3, wav}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(DecodeErrors(kept), "");
        EXPECT_NEAR(static_cast<double>(DecodedSound(kept).size()) / 2 / RATE, 2.0, FRAME) << "recorded to the end";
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
