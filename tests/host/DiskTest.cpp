// capture-record on a disk that lets it down: a file size limit reached (ulimit -f) keeps what
// of the recording plays, under its name, and says where it was cut short. (A full disk with
// several outputs: SeveralOutputsTest.cpp.)

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"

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
    double cut = -1;
    const auto at = said[0].find("; the recording is cut short at ");
    ASSERT_NE(at, std::string::npos) << said[0];
    std::sscanf(said[0].c_str() + at, "; the recording is cut short at %lf s", &cut);
    EXPECT_NEAR(cut, probe.duration, 0.006) << said[0];
    EXPECT_NE(said[0].find(" s in " + file), std::string::npos) << said[0];
    EXPECT_NEAR(SummaryLength(result.err), probe.duration, 0.006) << result.err;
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

}  // namespace
}  // namespace Quolin::Test
