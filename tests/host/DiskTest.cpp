// capture-record on a disk that lets it down: a file size limit reached (ulimit -f) keeps what
// of the recording plays, under its name, and says where it was cut short; a disk that stops
// answering holds up only the files' end, which a second stop gives up; and a power cut would
// find the recording under the name it had last. (A full disk with several outputs:
// SeveralOutputsTest.cpp.) DiskShim makes the disk that stops answering, and logs the calls
// that decide what storage keeps.

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/host/TerminalProcess.h"

namespace Quolin::Test {
namespace {

struct Limit {
    const char* label;
    const char* file;  // the output, in the test's directory
    std::vector<std::string> arguments;
    int kibibytes;  // ulimit -f
    double atLeast;  // s kept at the least; 0: nothing plays, and nothing is kept
};

class SizeLimit : public ::testing::TestWithParam<Limit> {};

// Writing stops at the limit with "File too large", half-way through a unit of the container
// (a cluster, a fragment, a frame): the file is cut after the last whole one, named, and
// decodes clean; one line says the recording is cut short, where, and in which file, the
// summary gives that length; exit status 1. Only a file of which nothing plays is removed.
TEST_P(SizeLimit, KeepsWhatPlays)
{
    const Limit& limit = GetParam();
    TempDir directory;
    const std::string file = directory.File(limit.file);
    std::vector<std::string> command{"/bin/bash", "-c", "ulimit -f " + std::to_string(limit.kibibytes) + R"(; exec "$@")",
                                     "bash", CAPTURE_RECORD, "--duration", "30", "--output", file};
    command.insert(command.end(), limit.arguments.begin(), limit.arguments.end());
    const ProcessResult result = RunProcess(command);
    EXPECT_EQ(result.ExitCode(), 1) << result.err;
    const std::vector<std::string> said = LinesStartingWith(result.err, "capture-record: Cannot write to ");
    ASSERT_EQ(said.size(), 1u) << result.err;
    EXPECT_NE(said[0].find("File too large"), std::string::npos) << said[0];
    if (limit.atLeast == 0) {
        EXPECT_EQ(said[0].find("cut short"), std::string::npos) << said[0];
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
        return;
    }
    EXPECT_EQ(Trimmed(result.out), file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1) << "no .part left";
    EXPECT_LE(std::filesystem::file_size(file), limit.kibibytes * 1024u);
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_GE(probe.duration, limit.atLeast);
    // ADTS has no length of its own, nor has an MP3 cut before its header was amended: ffprobe
    // guesses one from the bit rate or counts the frames whole, where a player plays the sound
    // they decode to.
    const double played = probe.format == "aac" || probe.format == "mp3" ? SoundLength(file) : probe.duration;
    double cut = -1;
    const auto at = said[0].find("; the recording is cut short at ");
    ASSERT_NE(at, std::string::npos) << said[0];
    std::sscanf(said[0].c_str() + at, "; the recording is cut short at %lf s", &cut);
    EXPECT_NEAR(cut, played, 0.006) << said[0];
    EXPECT_NE(said[0].find(" s in " + file), std::string::npos) << said[0];
    EXPECT_NEAR(SummaryLength(result.err), played, 0.006) << result.err;
    EXPECT_EQ(DecodeErrors(file), "");
    if (file.rfind(".wav") == file.size() - 4) {
        // The sizes a WAV writer leaves open until the end: what any reader goes by.
        const std::string header = ReadFile(file).substr(0, 8);
        uint32_t riff = 0;
        std::memcpy(&riff, header.data() + 4, 4);
        EXPECT_EQ(riff, std::filesystem::file_size(file) - 8);
    }
}

const Limit LIMITS[] = {
    // Clusters of half a second, of about 0.75 MB at 1280x720.
    {"MatroskaUpToItsLastCluster", "take.mkv", {}, 2048, 0.9},
    // Fragments of a second, of about 2.5 MB.
    {"MovUpToItsLastFragment", "take.mov", {"--size", "640x480"}, 8192, 1.9},
    {"Mp3UpToItsLastFrame", "take.mp3", {}, 64, 1.5},
    {"AacUpToItsLastFrame", "take.aac", {}, 64, 1.5},
    {"WavWithItsSizesSet", "take.wav", {}, 512, 2.5},
    {"NothingPlaysBeforeTheFirstCluster", "take.mkv", {}, 100, 0},
};

INSTANTIATE_TEST_SUITE_P(Disk, SizeLimit, ::testing::ValuesIn(LIMITS),
                         [](const ::testing::TestParamInfo<Limit>& info) { return info.param.label; });

struct Naming {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<std::string> renaming;  // the calls that give the file its name; FROM and TO stand for the paths
};

class PowerCut : public ::testing::TestWithParam<Naming> {};

// What storage keeps after a power cut: the part's folder is synced once it is made (the name
// is taken), the file's data before it is renamed, and the folder again after the rename (or
// the link and unlink that stand for one), so that the recording is found under its final
// name, not as a PATH.part that would also refuse the next recording of that name.
TEST_P(PowerCut, FindsTheRecordingUnderItsLastName)
{
    const Naming& naming = GetParam();
    TempDir directory;
    const std::string folder = std::filesystem::canonical(directory.Path()).string();
    const std::string file = folder + "/take.mkv", part = file + ".part", log = directory.File("log");
    std::vector<std::string> command{"--duration", "0.5", "--output", file};
    command.insert(command.end(), naming.arguments.begin(), naming.arguments.end());
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + CAPTURE_TEST_DISK_SHIM, "CAPTURE_TEST_DISK_LOG=" + log};
    environment.insert(environment.end(), naming.environment.begin(), naming.environment.end());
    const ProcessResult result = RunProcess(Command(command), environment);
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(file));

    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    size_t next = 0;
    // The index of the first call from next on that is expected, and past it; calls.size() when none is.
    auto find = [&](const std::string& expected) {
        const auto found = std::find(calls.begin() + static_cast<long>(std::min(next, calls.size())), calls.end(), expected);
        next = static_cast<size_t>(found - calls.begin()) + 1;
        EXPECT_NE(found, calls.end()) << "no \"" << expected << "\" where expected in:\n" << ReadFile(log);
    };
    find("create " + part);
    find("sync " + folder);
    find("sync " + part);
    for (std::string call : naming.renaming) {
        for (const auto& [name, path] : {std::pair{"FROM", part}, std::pair{"TO", file}}) {
            const auto at = call.find(name);
            if (at != std::string::npos) call.replace(at, std::string(name).size(), path);
        }
        find(call);
    }
    find("sync " + folder);
}

const Naming NAMINGS[] = {
    {"RenamedWithoutReplacing", {}, {}, {"rename FROM TO"}},
    {"LinkedAndUnlinkedWhereRenamingCannotRefuse", {}, {"CAPTURE_TEST_NO_RENAME_NOREPLACE=1"}, {"link FROM TO", "unlink FROM"}},
    {"RenamedOverAnother", {"-y"}, {}, {"rename FROM TO"}},
};

INSTANTIATE_TEST_SUITE_P(Disk, PowerCut, ::testing::ValuesIn(NAMINGS),
                         [](const ::testing::TestParamInfo<Naming>& info) { return info.param.label; });

// A disk that stops answering (DiskShim): the recorder is to be stopped while it does.
class Unanswering : public ::testing::Test {
protected:
    // capture-record with arguments, on the shim (through env, which execs it in its place).
    std::vector<std::string> OnTheShim(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{"/usr/bin/env", std::string("LD_PRELOAD=") + CAPTURE_TEST_DISK_SHIM,
                                         "CAPTURE_TEST_STALL_WHILE=" + trigger, CAPTURE_RECORD};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }
    void StopAnswering() const { WriteFile(trigger, ""); }
    void AnswerAgain() const { std::filesystem::remove(trigger); }

    void TearDown() override { AnswerAgain(); }

    TempDir directory;
    const std::string trigger = directory.File("disk-does-not-answer");
};

bool Finishing(const std::string&, const std::string& err)
{
    return LatestProgress(err).find(" finishing ") != std::string::npos;
}

// Stopped (Ctrl-C) while its disk does not answer, the recorder still runs its terminal: the
// progress line says the files are being finished, both at once. Stopped again, it ends at
// once (the disk still not answering) with exit status 1 and the terminal put back; each file
// is left in its part as written so far, named on stdout, and what reached the disk decodes.
TEST_F(Unanswering, ASecondStopEndsTheRecordingKeepingWhatWasWritten)
{
    const std::string mkv = directory.File("take.mkv"), mp3 = directory.File("take.mp3");
    TerminalProcess recorder(OnTheShim({"--duration", "30", "--output", mkv, "--output", mp3}));
    const struct termios before = recorder.Settings();
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
        return ProgressSeconds(terminal) >= 1.5;
    })) << recorder.Terminal();
    StopAnswering();
    recorder.Signal(SIGINT);
    EXPECT_TRUE(recorder.WaitForOutput(Finishing)) << recorder.Terminal();
    recorder.Signal(SIGTERM);
    const int status = recorder.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Terminal();
    EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(recorder.Out(), mkv + ".part\n" + mp3 + ".part\n");
    for (const std::string& file : {mkv, mp3}) {
        SCOPED_TRACE(file);
        EXPECT_NE(recorder.Terminal().find("capture-record: stopped again before " + file + ".part was finished"),
                  std::string::npos)
            << recorder.Terminal();
        EXPECT_FALSE(std::filesystem::exists(file));
        const ProcessResult decoded =
            RunProcess({"ffmpeg", "-nostdin", "-v", "quiet", "-i", file + ".part", "-f", "null", "-"});
        EXPECT_EQ(decoded.ExitCode(), 0);
        EXPECT_GE(LastPacketTime(file + ".part", "audio"), 0.4);
    }
}

// Stopped while paused and while its disk does not answer, the recorder finishes the file once
// the disk answers again: exit status 0, the file decodes, and the summary's time paused is
// that until the stop, not the time the file took to finish.
TEST_F(Unanswering, ThatAnswersAgainTheFileIsFinished)
{
    const std::string file = directory.File("take.mkv");
    ChildProcess recorder(OnTheShim({"--duration", "30", "--output", file}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 1;
    })) << recorder.Err();
    recorder.Signal(SIGUSR1);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return LatestProgress(err).find(" paused ") != std::string::npos;
    })) << recorder.Err();
    const auto paused = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    StopAnswering();
    const auto stopped = std::chrono::steady_clock::now();
    recorder.Signal(SIGTERM);
    EXPECT_TRUE(recorder.WaitForOutput(Finishing)) << recorder.Err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    AnswerAgain();
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    EXPECT_EQ(Trimmed(recorder.Out()), file);
    EXPECT_EQ(DecodeErrors(file), "");
    const std::vector<std::string> summary = LinesStartingWith(recorder.Err(), "  paused: ");
    ASSERT_EQ(summary.size(), 1u) << recorder.Err();
    double seconds = -1;
    std::sscanf(summary[0].c_str(), "  paused: %lf s", &seconds);
    EXPECT_NEAR(seconds, std::chrono::duration<double>(stopped - paused).count(), 0.5) << summary[0];
}

}  // namespace
}  // namespace Quolin::Test
