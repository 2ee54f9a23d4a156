// OutputFile: what a name asks for, and that no recording replaces a file, or another
// recording's, unless told to; on a real file system.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
}

#include "host/Options.h"
#include "host/OutputFile.h"
#include "platform/media/MediaIds.h"
#include "tests/host/CaptureRecord.h"
#include "tests/support/TempDir.h"

namespace Quolin::Host {
namespace {

using Test::TempDir;

std::string Read(const std::string& path) { return Test::ReadFile(path); }
void Write(const std::string& path, const std::string& content) { Test::WriteFile(path, content); }

struct Name {
    const char* given;
    const char* container;  // the extension asked of the encoder
    const char* part;
    const char* finalAsMkv;  // the final name when the encoder chose mkv
};

TEST(OutputFile, AKnownExtensionNamesTheContainer)
{
    const Name names[] = {
        {"take", "", "take.part", "take.mkv"},
        {"dir.d/take", "", "dir.d/take.part", "dir.d/take.mkv"},
        {"talk.wav", "wav", "talk.wav.part", "talk.wav"},
        {"Talk.MKV", "mkv", "Talk.MKV.part", "Talk.MKV"},
        {".hidden", "", ".hidden.part", ".hidden.mkv"},
    };
    for (const Name& name : names) {
        const OutputFile output = OutputFile::Named(name.given, "", false);
        EXPECT_EQ(output.Choice().extension, name.container) << name.given;
        EXPECT_EQ(output.Choice().videoCodecId, "") << name.given;
        EXPECT_EQ(output.PartPath(), name.part) << name.given;
        EXPECT_EQ(output.FinalPath("mkv"), name.finalAsMkv) << name.given;
    }
    EXPECT_EQ(OutputFile::Named("take", Proc::CODEC_ID_QTRLE, false).Choice().videoCodecId, Proc::CODEC_ID_QTRLE);
}

TEST(OutputFile, RefusesAFolderAndAnUnknownContainer)
{
    for (const char* given : {"", "dir/", "/", ".", "..", "dir/..", "take.ogg", "take.", "take.part"}) {
        EXPECT_THROW(OutputFile::Named(given, "", false), UsageError) << given;
    }
}

TEST(OutputFile, CandidatesAreEveryFileTheEncoderMayChoose)
{
    using Paths = std::vector<std::string>;
    EXPECT_EQ(OutputFile::Named("take", "", false).Candidates(true), (Paths{"take.mkv", "take.mov"}));
    EXPECT_EQ(OutputFile::Named("take", "", false).Candidates(false), (Paths{"take.mp3", "take.aac", "take.wav"}));
    EXPECT_EQ(OutputFile::Named("take", Proc::CODEC_ID_QTRLE, false).Candidates(true), (Paths{"take.mov"}));
    EXPECT_EQ(OutputFile::Named("take.wav", "", false).Candidates(false), (Paths{"take.wav"}));
}

class OutputFiles : public ::testing::Test {
protected:
    std::string File(const std::string& name) const { return directory.File(name); }
    OutputFile Take(bool overwrite = false) const { return OutputFile::Named(File("take"), "", overwrite); }

    TempDir directory;
};

// Before recording: a file the recording could end as is never replaced without -y, and a
// folder is never replaced at all; the file is left as it was.
TEST_F(OutputFiles, ATakenFinalNameIsRefusedUnlessToReplace)
{
    Write(File("take.mov"), "earlier");
    chmod(File("take.mov").c_str(), 0444);
    EXPECT_THROW(Take().CheckFree(true), UsageError);
    EXPECT_THROW(Take().Claim(true), UsageError);
    EXPECT_NO_THROW(Take().CheckFree(false)) << "a recording of sound alone cannot end as take.mov";
    EXPECT_NO_THROW(Take(true).CheckFree(true));
    EXPECT_EQ(Read(File("take.mov")), "earlier");
    EXPECT_FALSE(std::filesystem::exists(File("take.part")));

    std::filesystem::create_directory(File("take.mkv"));
    EXPECT_THROW(Take(true).CheckFree(true), UsageError);
    std::filesystem::create_symlink(File("nowhere"), File("take.wav"));
    EXPECT_THROW(Take().CheckFree(false), UsageError) << "a dangling link is a name taken";
}

// Only one recorder writes PATH.part: a second one, or a part left by a killed recording,
// is never touched.
TEST_F(OutputFiles, APartIsClaimedExclusively)
{
    OutputFile first = Take();
    first.Claim(true);
    Write(first.PartPath(), "recording");
    OutputFile second = Take();
    try {
        second.Claim(true);
        FAIL() << "claimed a part that exists";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("take.part exists"), std::string::npos) << error.what();
    }
    second.Discard();
    EXPECT_EQ(Read(first.PartPath()), "recording");
}

// At the end: a final file that appeared meanwhile is not replaced; the part stays.
TEST_F(OutputFiles, CommitNeverReplacesUnlessToReplace)
{
    OutputFile output = Take();
    output.Claim(true);
    Write(output.PartPath(), "recording");
    Write(File("take.mkv"), "appeared");
    std::string problem;
    EXPECT_FALSE(output.Commit("mkv", problem));
    EXPECT_NE(problem.find("File exists"), std::string::npos) << problem;
    EXPECT_EQ(Read(File("take.mkv")), "appeared");
    EXPECT_EQ(Read(output.PartPath()), "recording");
    EXPECT_TRUE(output.Commit("mov", problem)) << problem;
    EXPECT_EQ(Read(File("take.mov")), "recording");
    EXPECT_FALSE(std::filesystem::exists(output.PartPath()));

    OutputFile replacing = Take(true);
    replacing.Claim(false);
    Write(replacing.PartPath(), "again");
    EXPECT_TRUE(replacing.Commit("mkv", problem)) << problem;
    EXPECT_EQ(Read(File("take.mkv")), "again");
}

// Discard removes the part it made, not one that took its place.
TEST_F(OutputFiles, DiscardRemovesOnlyItsOwnPart)
{
    OutputFile output = Take();
    output.Claim(true);
    output.Discard();
    EXPECT_FALSE(std::filesystem::exists(output.PartPath()));

    OutputFile removedMeanwhile = Take();
    removedMeanwhile.Claim(true);
    std::filesystem::remove(removedMeanwhile.PartPath());
    OutputFile other = Take();
    other.Claim(true);
    removedMeanwhile.Discard();
    EXPECT_TRUE(std::filesystem::exists(other.PartPath()));
}

// The encoder writes the part through the descriptor it was claimed with: a link planted
// where the part was is not followed, and the file it points to stays as it was.
TEST_F(OutputFiles, TheEncodersOutputWritesTheClaimedPartNotWhatItsNameNamesLater)
{
    OutputFile output = Take();
    EXPECT_THROW(output.Output(), std::logic_error) << "nothing claimed yet";
    output.Claim(true);
    ASSERT_EQ(link(output.PartPath().c_str(), File("claimed").c_str()), 0);
    Write(File("precious"), "precious");
    std::filesystem::remove(output.PartPath());
    std::filesystem::create_symlink(File("precious"), output.PartPath());

    const auto written = output.Output();
    AVIOContext* io = written->Open();
    const std::string recording = "recording";
    avio_write(io, reinterpret_cast<const unsigned char*>(recording.data()), static_cast<int>(recording.size()));
    written->Close();
    EXPECT_EQ(Read(File("precious")), "precious");
    EXPECT_EQ(Read(File("claimed")), recording);
    output.Discard();
    EXPECT_TRUE(std::filesystem::is_symlink(output.PartPath())) << "not the part it made";
}

// A default name carries the local time; when a file or a part of that name is there, the
// next free name is taken.
TEST_F(OutputFiles, ADefaultNameIsNewEachTime)
{
    struct CurrentFolder {
        explicit CurrentFolder(const std::string& path) : previous(std::filesystem::current_path())
        {
            std::filesystem::current_path(path);
        }
        ~CurrentFolder() { std::filesystem::current_path(previous); }
        std::filesystem::path previous;
    } inside(directory.Path());

    std::tm moment{};
    moment.tm_year = 2026 - 1900;
    moment.tm_mon = 11;
    moment.tm_mday = 24;
    moment.tm_hour = 5;
    moment.tm_min = 30;
    moment.tm_sec = 12;
    moment.tm_isdst = -1;
    const std::time_t now = std::mktime(&moment);

    OutputFile first = OutputFile::Default(now, "");
    first.CheckFree(true);
    first.Claim(true);
    EXPECT_EQ(first.PartPath(), "capture-2026-12-24_05-30-12.part");
    EXPECT_EQ(first.FinalPath("mkv"), "capture-2026-12-24_05-30-12.mkv");

    OutputFile second = OutputFile::Default(now, "");
    second.Claim(true);
    EXPECT_EQ(second.PartPath(), "capture-2026-12-24_05-30-12-2.part");

    Write("capture-2026-12-24_05-30-12-3.mov", "earlier");
    OutputFile fourth = OutputFile::Default(now, "");
    fourth.Claim(true);
    EXPECT_EQ(fourth.PartPath(), "capture-2026-12-24_05-30-12-4.part");
    EXPECT_EQ(Read("capture-2026-12-24_05-30-12-3.mov"), "earlier");
}

}  // namespace
}  // namespace Quolin::Host
