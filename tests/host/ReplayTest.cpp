// capture-record's replay buffer (--replay): saved by a key on a terminal and by SIGRTMIN, in
// quick succession, during a pause and onto a full disk. Each saved file is checked by
// decoding it with FFmpeg and GStreamer, and by which pictures of the test pattern it holds:
// the stretch of the recording it was asked for.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/host/SmallDisk.h"
#include "tests/host/TerminalProcess.h"

namespace Quolin::Test {
namespace {

constexpr int RATE = 30;
constexpr double FRAME = 1.0 / RATE;
constexpr int WIDTH = 640, HEIGHT = 480;
// A packet of AAC: the sound begins with the first one from the key frame on.
constexpr double SOUND_PACKET = 1024.0 / 48000;

std::vector<std::string> Replay(const std::string& folder, std::vector<std::string> arguments)
{
    arguments.insert(arguments.end(), {"--size", std::to_string(WIDTH) + "x" + std::to_string(HEIGHT), "--replay-dir", folder});
    return Command(arguments);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The length GStreamer's discoverer gives ("Duration: 0:00:10.000000000"); -1 without one.
double DiscoveredLength(const std::string& path)
{
    const std::string text = Discovered(path);
    const std::string::size_type at = text.find("Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "Duration: %d:%d:%lf", &hours, &minutes, &seconds) != 3) {
        return -1;
    }
    return hours * 3600 + minutes * 60 + seconds;
}

// The time (s) the summary says the recording was paused ("  paused: 8.00 s in 1 pause"); -1
// without a pause.
double PausedSeconds(const std::string& err)
{
    double paused = -1;
    for (const std::string& line : LinesStartingWith(err, "  paused: ")) std::sscanf(line.c_str(), "  paused: %lf", &paused);
    return paused;
}

// The megabytes the summary gives on the line that begins with prefix, after seconds
// ("capture-record: 8.00 s, 4.12 MB, ..." or "  replay buffer: 8.00 s held in 3.90 MB"); -1
// without such a line.
double SummaryMegabytes(const std::string& err, const std::string& prefix, const char* format)
{
    double seconds = 0, megabytes = -1;
    for (const std::string& line : LinesStartingWith(err, prefix)) {
        if (std::sscanf(line.c_str() + prefix.size(), format, &seconds, &megabytes) != 2) megabytes = -1;
    }
    return megabytes;
}

struct Saved {
    double length = 0;  // s, as ffprobe says
    long long pictures = 0;
    PatternSpan span;   // the pictures of the pattern it holds
};

// A saved replay as users expect it: named like the default names in the folder asked for;
// decodes clean in FFmpeg and GStreamer, which agree on its length; starts with a key frame,
// the pictures at 0 and the sound with them; and holds one stretch of the pattern, in which
// pausedPictures were left out (a pause), no other missing and none repeated.
Saved ExpectReplay(const std::string& path, const std::string& folder, long long pausedPictures = 0)
{
    SCOPED_TRACE(path);
    Saved saved;
    static const std::regex name(R"(replay-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(-\d+)?\.mkv)");
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(folder));
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(), name));
    EXPECT_EQ(DecodeErrors(path), "");
    const Probe probe = Probe::Of(path);
    const Probe::Stream* video = probe.Find("video");
    const Probe::Stream* audio = probe.Find("audio");
    if (!video || !audio) {
        ADD_FAILURE() << "no video or no audio: " << probe.error;
        return saved;
    }
    EXPECT_NEAR(video->start, 0, 0.001);
    EXPECT_GE(audio->start, -0.001);
    EXPECT_LE(audio->start, SOUND_PACKET + 0.001);
    const std::string first = RunCommand("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 "
                                         "-read_intervals %+#1 " + Quote(path));
    EXPECT_EQ(first.substr(0, 1), "K") << "it starts with a key frame";
    EXPECT_NEAR(DiscoveredLength(path), probe.duration, 0.05);
    saved.length = probe.duration;
    saved.pictures = video->frames;
    saved.span = PatternStretch(path, WIDTH, HEIGHT, RATE, 25 * RATE);
    EXPECT_EQ(saved.span.last - saved.span.first + 1, saved.pictures + pausedPictures) << "a picture missing or repeated";
    return saved;
}

// 20 s with a buffer of 10, saved by the key s at 6, 12 and 12.5 s: three files, the first of
// the 6 s there were, the others of 10, each from a key frame up to its moment.
TEST(Replay, SavedByKeyInQuickSuccession)
{
    TempDir directory;
    TerminalProcess recorder(Replay(directory.Path(), {"--replay", "10", "--duration", "20"}));
    std::vector<double> asked;
    for (const double moment : {6.0, 12.0, 12.5}) {
        ASSERT_TRUE(recorder.WaitForOutput([moment](const std::string&, const std::string& terminal) {
            return ProgressSeconds(terminal) >= moment;
        })) << recorder.Terminal();
        asked.push_back(ProgressSeconds(recorder.Terminal()));
        recorder.Type("s");
    }
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Terminal();
    const std::vector<std::string> paths = Lines(recorder.Out());
    ASSERT_EQ(paths.size(), 3u) << recorder.Out();
    EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory.Path()), {})), 3u)
        << "no .part left";

    std::vector<Saved> saved;
    for (const std::string& path : paths) saved.push_back(ExpectReplay(path, directory.Path()));
    EXPECT_NEAR(saved[0].length, 6, 1);
    EXPECT_NEAR(saved[1].length, 10, 1);
    EXPECT_NEAR(saved[2].length, 10, 1);
    // The line starts with the pattern's first pictures, a key frame each second from there.
    const long long start = saved[0].span.first;
    EXPECT_LE(start, 2);
    for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ((saved[i].span.first - start) % RATE, 0) << "from a key frame";
        // Up to the moment it was asked for: the progress shows what was recorded by then.
        const double end = static_cast<double>(saved[i].span.last + 1 - start) / RATE;
        EXPECT_GE(end, asked[i] - FRAME);
        EXPECT_LE(end, asked[i] + 1);
    }
    const auto summary = LinesStartingWith(recorder.Terminal(), "  replay buffer: ");
    ASSERT_EQ(summary.size(), 1u) << recorder.Terminal();
    EXPECT_NE(summary[0].find("; 3 replays saved"), std::string::npos) << summary[0];
}

// Saved by SIGRTMIN while paused: what was recorded up to the pause, as far as the encoder has
// given it out; and once resumed, a save across the pause, which leaves the paused stretch out
// and goes on without a gap.
TEST(Replay, SavedBySignalDuringAPauseAndAcrossIt)
{
    TempDir directory;
    ChildProcess recorder(Replay(directory.Path(), {"--replay", "10", "--duration", "8"}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 3;
    })) << recorder.Err();
    recorder.Signal(SIGUSR1);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return LatestProgress(err).find(" paused ") != std::string::npos;
    })) << recorder.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double recorded = ProgressSeconds(recorder.Err());
    recorder.Signal(SIGRTMIN);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string& out, const std::string&) {
        return Lines(out).size() == 1;
    })) << recorder.Err();
    EXPECT_NE(LatestProgress(recorder.Err()).find(" paused "), std::string::npos) << "saved while still paused";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recorder.Signal(SIGUSR2);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 6 && LatestProgress(err).find(" paused ") == std::string::npos;
    })) << recorder.Err();
    recorder.Signal(SIGRTMIN);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    const std::vector<std::string> paths = Lines(recorder.Out());
    ASSERT_EQ(paths.size(), 2u) << recorder.Out();

    const Saved inPause = ExpectReplay(paths[0], directory.Path());
    // The encoder still holds its latest pictures while nothing new comes (a few frames a
    // thread of it): the file ends at the pause or a little before.
    EXPECT_LE(inPause.length, recorded + 0.1 + FRAME);
    EXPECT_GE(inPause.length, recorded - 1.5);

    // The summary of the buffer's own encoding says what it made: what the buffer holds, all
    // of it here, but for what the buffer counts beside each packet.
    const std::vector<std::string> encoding = LinesStartingWith(recorder.Err(), "capture-record: ");
    ASSERT_EQ(encoding.size(), 1u) << recorder.Err();
    EXPECT_NE(encoding[0].find(" in the replay buffer"), std::string::npos) << encoding[0];
    const double held = SummaryMegabytes(recorder.Err(), "  replay buffer: ", "%lf s held in %lf MB");
    const double made = SummaryMegabytes(recorder.Err(), "capture-record: ", "%lf s, %lf MB");
    EXPECT_GT(made, held / 2) << recorder.Err();
    EXPECT_LE(made, held) << recorder.Err();

    const double paused = PausedSeconds(recorder.Err());
    ASSERT_GT(paused, 1.5) << recorder.Err();
    // Saved at 6 s or a little later, of the 10 s asked for: everything since the start, less
    // the latest pictures the encoder still holds (as in the pause, more of them on a busy machine).
    const long long left = std::llround(paused * RATE);
    const Saved across = ExpectReplay(paths[1], directory.Path(), left);
    EXPECT_EQ(across.span.first, inPause.span.first) << "from the start";
    EXPECT_GE(across.length, 6 - 1.5);
    EXPECT_LE(across.length, 7.5);
}

// Beside a recording (--output take.mkv): one capture for both, the buffer keeping the file's
// own packets (no second encoding: the summary has no line of its own for one), and a pause
// pauses both. The replay holds the file's pictures of its stretch, from a key frame.
TEST(Replay, BesideARecordingFromOneCaptureAndPausedTogether)
{
    TempDir directory;
    const std::string take = directory.File("take.mkv");
    ChildProcess recorder(Replay(directory.Path(), {"--replay", "4", "--duration", "8", "--output", take}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 1;
    })) << recorder.Err();
    recorder.Signal(SIGUSR1);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return LatestProgress(err).find(" paused ") != std::string::npos;
    })) << recorder.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recorder.Signal(SIGUSR2);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 7 && LatestProgress(err).find(" paused ") == std::string::npos;
    })) << recorder.Err();
    recorder.Signal(SIGRTMIN);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    const std::vector<std::string> paths = Lines(recorder.Out());
    ASSERT_EQ(paths.size(), 2u) << recorder.Out();
    EXPECT_EQ(paths[1], take) << "the replay as it is saved, the file at the end";
    EXPECT_EQ(LinesStartingWith(recorder.Err(), "capture-record: ").size(), 1u) << "one encoding: " << recorder.Err();
    EXPECT_EQ(LinesStartingWith(recorder.Err(), "  replay buffer: ").size(), 1u) << recorder.Err();

    const double paused = PausedSeconds(recorder.Err());
    ASSERT_GT(paused, 0.5) << recorder.Err();
    const Probe recording = Probe::Of(take);
    ASSERT_TRUE(recording.Find("video")) << recording.error;
    EXPECT_NEAR(recording.duration, 8, 2 * FRAME);
    const PatternSpan whole = PatternStretch(take, WIDTH, HEIGHT, RATE, 25 * RATE);
    EXPECT_EQ(whole.last - whole.first + 1, recording.Find("video")->frames + std::llround(paused * RATE))
        << "the pause is left out of the file";

    const Saved saved = ExpectReplay(paths[0], directory.Path());
    EXPECT_NEAR(saved.length, 4.5, 0.5 + FRAME);
    // Its pictures are the file's, from a key frame of it on.
    const std::vector<std::string> all = PictureHashes(take, -1), kept = PictureHashes(paths[0], -1);
    ASSERT_FALSE(kept.empty());
    const auto at = std::find(all.begin(), all.end(), kept.front());
    ASSERT_NE(at, all.end());
    EXPECT_EQ((at - all.begin()) % RATE, 0) << "a key frame of the file";
    ASSERT_GE(static_cast<size_t>(all.end() - at), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), at));
}

// A save onto a full disk fails in one line and leaves nothing; the buffer and the progress go
// on to the end, whose exit status says that a replay was lost.
TEST(Replay, ASaveOntoAFullDiskFailsAndTheBufferGoesOn)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir directory;
    SmallDisk disk(directory.File("small"), "512k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason;
    ChildProcess recorder(Replay(disk.path, {"--replay", "5", "--duration", "6"}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 3;
    })) << recorder.Err();
    recorder.Signal(SIGRTMIN);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return err.find("capture-record: cannot save the replay: ") != std::string::npos;
    })) << recorder.Err();
    const double failedAt = ProgressSeconds(recorder.Err());
    ASSERT_TRUE(recorder.WaitForOutput([failedAt](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= failedAt + 1;
    })) << "the buffering goes on: " << recorder.Err();
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Err();
    EXPECT_EQ(recorder.Out(), "");
    const auto said = LinesStartingWith(recorder.Err(), "capture-record: cannot save the replay: ");
    ASSERT_EQ(said.size(), 1u) << recorder.Err();
    EXPECT_NE(said[0].find("No space left on device"), std::string::npos) << said[0];
    EXPECT_TRUE(std::filesystem::is_empty(disk.path)) << "what the save wrote is removed";
    const auto summary = LinesStartingWith(recorder.Err(), "  replay buffer: ");
    ASSERT_EQ(summary.size(), 1u) << recorder.Err();
    EXPECT_NE(summary[0].find("; 0 replays saved, 1 failed"), std::string::npos) << summary[0];
}

// A save whose folder is moved while it is written (its disk held up meanwhile, DiskShim):
// the replay takes its name where the folder went, and that path is the one printed and said,
// as for a recording's file; the part's old path, where nothing is left, is never said to
// hold it.
TEST(Replay, ASaveWhoseFolderMovesIsNamedWhereItWent)
{
    TempDir directory;
    const std::string folder = directory.File("replays"), moved = directory.File("moved");
    const std::string stall = directory.File("disk-does-not-answer");
    std::filesystem::create_directory(folder);
    WriteFile(stall, "");
    std::vector<std::string> command{"/usr/bin/env", std::string("LD_PRELOAD=") + CAPTURE_TEST_DISK_SHIM,
                                     "CAPTURE_TEST_STALL_WHILE=" + stall};
    for (std::string& argument : Replay(folder, {"--replay", "2"})) command.push_back(std::move(argument));
    ChildProcess recorder(command);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 1.5;
    })) << recorder.Err();
    recorder.Signal(SIGRTMIN);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::is_empty(folder) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(std::filesystem::is_empty(folder)) << "no save begun: " << recorder.Err();
    std::filesystem::rename(folder, moved);
    std::filesystem::remove(stall);
    recorder.Signal(SIGINT);
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Err();
    const std::vector<std::string> paths = Lines(recorder.Out());
    ASSERT_EQ(paths.size(), 1u) << recorder.Out();
    ExpectReplay(paths[0], moved);
    const std::vector<std::string> said = LinesStartingWith(recorder.Err(), "capture-record: ");
    ASSERT_FALSE(said.empty()) << recorder.Err();
    EXPECT_NE(said[0].find("was moved while recording: the recording is in " + paths[0]), std::string::npos) << said[0];
    EXPECT_EQ(recorder.Err().find("kept in " + folder), std::string::npos) << recorder.Err();
}

}  // namespace
}  // namespace Quolin::Test
