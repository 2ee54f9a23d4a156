// PlayableCut on files as capture-record writes them while recording (the part a killed
// recorder leaves), cut off at points all through them: what is kept is a whole number of the
// container's units, which decodes clean, and only a file with none is left as it was.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/PlayableCut.h"
#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"

namespace Quolin::Test {
namespace {

struct Written {
    const char* extension;
    std::vector<std::string> arguments;
};

class CutOff : public ::testing::TestWithParam<Written> {};

TEST_P(CutOff, KeepsTheWholeUnitsBeforeTheCut)
{
    const Written& written = GetParam();
    TempDir directory;
    const std::string path = directory.File(std::string("take.") + written.extension);
    std::vector<std::string> arguments{"--duration", "30", "--output", path};
    arguments.insert(arguments.end(), written.arguments.begin(), written.arguments.end());
    ChildProcess recorder(Command(arguments));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 2.5;
    })) << recorder.Err();
    recorder.Signal(SIGKILL);
    recorder.Wait();
    const std::string whole = ReadFile(path + ".part");
    ASSERT_GT(whole.size(), 10000u);

    // Within the header, and all through the file.
    std::vector<size_t> cuts{16, 100};
    for (int eighth = 1; eighth < 8; ++eighth) cuts.push_back(whole.size() * eighth / 8 + 7);
    bool keptAny = false;
    for (const size_t cut : cuts) {
        SCOPED_TRACE("cut off after " + std::to_string(cut) + " of " + std::to_string(whole.size()) + " bytes");
        WriteFile(path, whole.substr(0, cut));
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const long long kept = Host::CutToWhatPlays(fd, written.extension);
        close(fd);
        EXPECT_EQ(std::filesystem::file_size(path), kept > 0 ? static_cast<size_t>(kept) : cut);
        if (kept == 0) continue;
        keptAny = true;
        EXPECT_LE(kept, static_cast<long long>(cut));
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_GT(Probe::Of(path).duration, 0);
    }
    EXPECT_TRUE(keptAny);
}

const Written WRITTEN[] = {
    {"mkv", {}},
    {"mov", {"--size", "640x480"}},
    {"mp3", {}},
    {"aac", {}},
    {"wav", {}},
};

INSTANTIATE_TEST_SUITE_P(PlayableCut, CutOff, ::testing::ValuesIn(WRITTEN),
                         [](const ::testing::TestParamInfo<Written>& info) { return info.param.extension; });

}  // namespace
}  // namespace Quolin::Test
