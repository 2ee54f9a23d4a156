// capture-record's files end to end: a new name for each recording by default; a file
// that exists is never replaced without -y, neither before recording nor at its end; two
// recorders never share a file. Files are checked by decoding them.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"

namespace Quolin::Test {
namespace {

size_t Entries(const TempDir& directory)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory.Path()), {}));
}

// A second has reached the file: the encoder has written packets.
bool Recording(const std::string&, const std::string& err)
{
    return ProgressSeconds(err) >= 1;
}

// Two runs without --output, in one folder: two files, each named with the local date and
// time (and a counter when the second comes within the same second).
TEST(CaptureRecordFiles, EachRecordingGetsANewName)
{
    TempDir directory;
    const std::regex name(R"(capture-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(-\d+)?\.mkv)");
    std::vector<std::string> files;
    for (int run = 0; run < 2; ++run) {
        const ProcessResult result =
            RunProcess({"env", "-C", directory.Path(), CAPTURE_RECORD, "--duration", "0.5"});
        ASSERT_EQ(result.ExitCode(), 0) << result.err;
        files.push_back(Trimmed(result.out));
        EXPECT_TRUE(std::regex_match(files.back(), name)) << files.back();
        EXPECT_EQ(DecodeErrors(directory.File(files.back())), "");
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(Entries(directory), 2u);
}

struct Taken {
    const char* label;
    const char* existing;  // in the test's directory
    bool folder;           // existing is a folder, not a file
    std::vector<std::string> arguments;
    int exitCode;  // 2: refused before recording; 0: replaced
};

class TakenName : public ::testing::TestWithParam<Taken> {};

// A file the recording could end as is refused before anything is recorded (one line,
// exit 2, nothing written) unless -y says to replace it; a folder is never replaced.
TEST_P(TakenName, IsRefusedBeforeRecordingUnlessToReplace)
{
    const Taken& taken = GetParam();
    TempDir directory;
    const std::string existing = directory.File(taken.existing);
    if (taken.folder) {
        std::filesystem::create_directory(existing);
    } else {
        WriteFile(existing, "an earlier recording");
        chmod(existing.c_str(), 0444);
    }
    std::vector<std::string> arguments = In(directory, taken.arguments);
    arguments.insert(arguments.end(), {"--duration", "1"});
    const ProcessResult result = RunProcess(Command(arguments));
    ASSERT_EQ(result.ExitCode(), taken.exitCode) << result.err;
    if (taken.exitCode == 0) {
        EXPECT_EQ(Trimmed(result.out), existing);
        EXPECT_EQ(Probe::Of(existing).streams.size(), 2u);
        EXPECT_EQ(DecodeErrors(existing), "");
        struct stat replaced {};
        ASSERT_EQ(stat(existing.c_str(), &replaced), 0);
        EXPECT_EQ(replaced.st_mode & 07777, 0444u) << "the mode of the file it replaced";
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("capture-record: " + existing + (taken.folder ? " is a folder" : " exists: -y"), 0),
                  0u)
            << result.err;
        if (taken.folder) {
            EXPECT_TRUE(std::filesystem::is_directory(existing));
        } else {
            EXPECT_EQ(ReadFile(existing), "an earlier recording");
        }
    }
    EXPECT_EQ(Entries(directory), 1u) << "no .part left";
}

const Taken TAKEN[] = {
    {"TheFileItWouldBecome", "capture.mkv", false, {"--output", "@/capture"}, 2},
    {"AFileItMightBecome", "capture.mov", false, {"--output", "@/capture"}, 2},
    {"TheFileNamed", "capture.mkv", false, {"--output", "@/capture.mkv"}, 2},
    {"WithMinusN", "capture.mkv", false, {"-n", "--output", "@/capture"}, 2},
    {"ReplacedWithMinusY", "capture.mkv", false, {"-y", "--output", "@/capture"}, 0},
    {"ReplacedWithOverwrite", "capture.mkv", false, {"--overwrite", "--output", "@/capture.mkv"}, 0},
    {"AFolder", "capture.mkv", true, {"--output", "@/capture"}, 2},
    {"AFolderEvenWithMinusY", "capture.mkv", true, {"-y", "--output", "@/capture"}, 2},
};

std::string TakenNameOf(const ::testing::TestParamInfo<Taken>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(CaptureRecordFiles, TakenName, ::testing::ValuesIn(TAKEN), TakenNameOf);

// A file of the final name that appears while recording is not replaced either: the
// recording stays, finished, in PATH.part, and the recorder says where; exit 1.
TEST(CaptureRecordFiles, AFileThatAppearedMeanwhileIsNotReplaced)
{
    TempDir directory;
    ChildProcess child(Command({"--duration", "10", "--output", directory.File("capture")}));
    ASSERT_TRUE(child.WaitForOutput(Recording)) << child.Err();
    WriteFile(directory.File("capture.mkv"), "another program's");
    child.Signal(SIGINT);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Err();
    const std::string part = directory.File("capture.part");
    EXPECT_EQ(ReadFile(directory.File("capture.mkv")), "another program's");
    EXPECT_EQ(Trimmed(child.Out()), part);
    const std::vector<std::string> said = LinesStartingWith(child.Err(), "capture-record: cannot rename");
    ASSERT_EQ(said.size(), 1u) << child.Err();
    EXPECT_NE(said[0].find("File exists; the recording is kept in " + part), std::string::npos) << said[0];
    EXPECT_EQ(Probe::Of(part).streams.size(), 2u);
    EXPECT_EQ(DecodeErrors(part), "");
}

struct Meanwhile {
    const char* label;
    // What happens to the output's folder while recording; elsewhere is free.
    void (*change)(const std::string& folder, const std::string& elsewhere);
    const char* said;  // what the line says happened; % stands for the folder
    bool moved;        // the recording is then in elsewhere, under its final name
};

class FolderMeanwhile : public ::testing::TestWithParam<Meanwhile> {};

// The output's folder removed or moved while recording: one line says what happened, and the
// file is named only where it is, in the folder where that was moved (under its final name),
// or nowhere when it was deleted; exit 1 either way.
TEST_P(FolderMeanwhile, IsSaidAsItHappened)
{
    const Meanwhile& meanwhile = GetParam();
    TempDir directory;
    const std::string folder = directory.File("folder"), elsewhere = directory.File("elsewhere");
    std::filesystem::create_directory(folder);
    ChildProcess child(Command({"--duration", "10", "--output", folder + "/take.mkv"}));
    ASSERT_TRUE(child.WaitForOutput(Recording)) << child.Err();
    meanwhile.change(folder, elsewhere);
    child.Signal(SIGINT);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Err();
    std::vector<std::string> said;
    for (const std::string& line : LinesStartingWith(child.Err(), "capture-record: ")) {
        if (line.find(" while recording") != std::string::npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 1u) << child.Err();
    std::string expected = meanwhile.said;
    if (expected.find('%') != std::string::npos) expected.replace(expected.find('%'), 1, folder);
    EXPECT_NE(said[0].find(expected), std::string::npos) << said[0];
    if (!meanwhile.moved) {
        EXPECT_EQ(child.Out(), "");
        EXPECT_EQ(said[0].find(" kept "), std::string::npos) << said[0];
        return;
    }
    const std::string file = elsewhere + "/take.mkv";
    EXPECT_EQ(Trimmed(child.Out()), file);
    EXPECT_NE(said[0].find("the recording is in " + file), std::string::npos) << said[0];
    EXPECT_EQ(DecodeErrors(file), "");
}

const Meanwhile MEANWHILE[] = {
    {"Removed", [](const std::string& folder, const std::string&) { std::filesystem::remove_all(folder); },
     "/take.mkv.part was deleted while recording (or its folder was): the recording is lost", false},
    {"Moved", [](const std::string& folder, const std::string& elsewhere) { std::filesystem::rename(folder, elsewhere); },
     "the folder of %/take.mkv.part was moved while recording", true},
};

INSTANTIATE_TEST_SUITE_P(CaptureRecordFiles, FolderMeanwhile, ::testing::ValuesIn(MEANWHILE),
                         [](const ::testing::TestParamInfo<Meanwhile>& info) { return info.param.label; });

// A second recorder on the name of one that is recording fails at once and touches nothing
// of the first, whose file comes out whole; a .part that a killed recording left is not
// touched either.
TEST(CaptureRecordFiles, TwoRecordersNeverShareAFile)
{
    TempDir directory;
    const std::string output = directory.File("capture");
    ChildProcess first(Command({"--duration", "10", "--output", output}));
    ASSERT_TRUE(first.WaitForOutput(Recording)) << first.Err();
    const ProcessResult second = RunProcess(Command({"--duration", "1", "--output", output}));
    EXPECT_EQ(second.ExitCode(), 1) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(Lines(second.err), 1u) << second.err;
    EXPECT_EQ(second.err.rfind("capture-record: " + output + ".part exists", 0), 0u) << second.err;

    first.Signal(SIGINT);
    const int status = first.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.Err();
    const Probe probe = Probe::Of(output + ".mkv");
    EXPECT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(DecodeErrors(output + ".mkv"), "");

    WriteFile(output + ".part", "left by a killed recording");
    const ProcessResult afterKill = RunProcess(Command({"-y", "--duration", "1", "--output", output}));
    EXPECT_EQ(afterKill.ExitCode(), 1) << afterKill.err;
    EXPECT_EQ(Lines(afterKill.err), 1u) << afterKill.err;
    EXPECT_EQ(ReadFile(output + ".part"), "left by a killed recording");
    EXPECT_EQ(Entries(directory), 2u);
}

}  // namespace
}  // namespace Quolin::Test
