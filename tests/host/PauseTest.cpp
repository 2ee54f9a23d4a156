// Pausing capture-record: by signal, by a key on a terminal, and stopped while paused. The
// paused stretch is left out of the file, which goes on without a gap: no silence, the
// pictures on their grid and none frozen, and the sound in step with them. The recordings
// are QuickTime Animation, lossless, so that each picture tells which one of the test
// pattern it is; the test tone's phase tells how much sound was left out.

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

constexpr int RATE = 30;
constexpr double FRAME = 1.0 / RATE;
constexpr int WIDTH = 640, HEIGHT = 480;
// Within this much of the ends of a recording the sound is compared: the pauses are not there.
constexpr double EDGE = 0.3;

std::vector<std::string> Recording(const TempDir& directory, const std::string& seconds)
{
    return Command({"--duration", seconds, "--size", std::to_string(WIDTH) + "x" + std::to_string(HEIGHT),
                    "--pixel-format", "bgra", "--output", directory.File("take")});
}

// The angle a, -pi to pi.
double Wrapped(double a) { return std::remainder(a, 2 * M_PI); }

// The time (s) a summary line "  paused: 8.00 s in 1 pause" gives; -1 without one.
double SummaryPaused(const std::string& err, int* pauses)
{
    const auto lines = LinesStartingWith(err, "  paused: ");
    double seconds = -1;
    if (lines.size() == 1) std::sscanf(lines[0].c_str(), "  paused: %lf s in %d", &seconds, pauses);
    return seconds;
}

// A recording of length seconds (of recorded time) with pauses in it, as users expect it:
// as long as asked within a frame (the pictures less what the recorder said it skipped,
// err being what it said); its pictures on the frame grid, each a new one of the pattern (but
// for the repeated ones the summary tells of, in place of pictures a loaded machine lost), the
// pattern leaving out what the pauses took and the pictures at a pause's seam one frame apart;
// no silence; and the sound, which comes from another device, leaving out just as much.
void ExpectSeamless(const std::string& file, double length, int pauses, const std::string& err)
{
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    const Probe::Stream* video = probe.Find("video");
    ASSERT_TRUE(video && probe.Find("audio"));
    const Counted pictures = SummaryCounts(err, "video");
    const double skipped = static_cast<double>(std::max(pictures.skipped, 0LL)) / RATE;
    const long long repeated = pictures.repeated;
    EXPECT_LE(video->duration, length + FRAME);
    EXPECT_GE(video->duration, length - FRAME - skipped) << err;
    // The sound counts the AAC encoder's 1024 samples of priming.
    const double soundEnd = SoundLength(file);
    EXPECT_NEAR(soundEnd, length + 1024.0 / 48000, FRAME);

    const std::vector<double> times = PictureTimes(file);
    const std::vector<long long> numbers = PatternNumbers(file, WIDTH, HEIGHT, RATE, 30 * RATE);
    ASSERT_EQ(times.size(), numbers.size());
    ASSERT_GE(times.size(), static_cast<size_t>(length * RATE * 0.9));
    int seams = 0;
    long long repeats = 0, owed = 0;  // pictures repeated in place of lost ones, and those not yet made up
    for (size_t i = 1; i < times.size(); ++i) {
        const double step = times[i] - times[i - 1];
        const long long frames = std::llround(step * RATE);
        EXPECT_NEAR(step, static_cast<double>(frames) / RATE, 0.0005) << "picture " << i << " is off the grid";
        ASSERT_NE(numbers[i], -1) << "picture " << i << " is none of the pattern";
        long long onward = numbers[i] - numbers[i - 1];
        if (onward == 0 && frames == 1 && repeats < repeated) {
            ++repeats;
            ++owed;
            continue;
        }
        EXPECT_GE(frames, 1) << "picture " << i << " at " << times[i];
        EXPECT_GE(onward, 1) << "picture " << i << " at " << times[i] << " is frozen or goes back";
        // After repeats the pattern goes on by the pictures lost as well.
        const long long lost = std::min(owed, std::max<long long>(0, onward - frames));
        owed -= lost;
        onward -= lost;
        if (onward > frames) {
            // A pause's seam: the pictures on either side follow one another at the rate.
            ++seams;
            EXPECT_EQ(frames, 1) << "a pause at " << times[i] << " leaves a hole";
        } else {
            EXPECT_EQ(onward, frames) << "picture " << i << " at " << times[i];
        }
    }
    EXPECT_EQ(seams, pauses) << "each pause leaves pictures out";

    // No silence past the priming and before the encoder's padding at the end.
    for (const Span& silence : Silences(file, -40, 0.003)) {
        if (silence.start > 0.03 && silence.end < soundEnd - 0.001) {
            ADD_FAILURE() << "silent from " << silence.start << " s to " << silence.end << " s";
        }
    }

    // In step: between a picture near the start and one near the end the pattern went on by
    // leftOut more than the file; the tone, left 440 Hz and right 660 Hz, must have gone on by
    // just as much more, which its phases tell to a few microseconds. The sound is cut to the
    // sample at both ends of a pause: each end may move it by half a sample.
    const double tolerance = (pauses + 1) / 48000.0;
    size_t first = 0, last = times.size() - 1;
    while (first < last && times[first] < EDGE) ++first;
    while (last > first && times[last] > length - EDGE) --last;
    const double leftOut = static_cast<double>(numbers[last] - numbers[first]) / RATE - (times[last] - times[first]);
    EXPECT_GT(leftOut, pauses > 0 ? 0.5 : -0.001);
    for (const auto& [channel, frequency] : {std::pair{0, 440.0}, std::pair{1, 660.0}}) {
        const double early = SinePhase(file, channel, frequency, times[first], times[first] + 0.1);
        const double late = SinePhase(file, channel, frequency, times[last] - 0.1, times[last]);
        const double off = Wrapped(late - early - 2 * M_PI * frequency * leftOut) / (2 * M_PI * frequency);
        EXPECT_NEAR(off, 0, tolerance) << frequency << " Hz: the sound is " << off * 1000 << " ms off the pictures";
    }
    EXPECT_EQ(DecodeErrors(file), "");
}

// What the latest progress line of err says was skipped: "(3 skipped)" of each stream.
std::string SkippedSoFar(const std::string& err)
{
    const std::string line = LatestProgress(err);
    std::string skipped;
    for (auto at = line.find(" ("); at != std::string::npos; at = line.find(" (", at + 1)) {
        skipped += line.substr(at, line.find(')', at) - at + 1);
    }
    return skipped;
}

// Ten seconds paused for eight after three, longer than both read time-outs (4 s for the
// sound, 5 s for the pictures), by SIGUSR1 and SIGUSR2. Nothing is skipped meanwhile, and no
// filler is made.
TEST(Pause, BySignalsLeavesALongPauseOutOfTheFile)
{
    TempDir directory;
    ChildProcess recorder(Recording(directory, "10"));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 3;
    })) << recorder.Err();
    recorder.Signal(SIGUSR1);
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return LatestProgress(err).find(" paused ") != std::string::npos;
    })) << recorder.Err();
    const std::string skippedAtPause = SkippedSoFar(recorder.Err());
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(SkippedSoFar(recorder.Err()), skippedAtPause) << recorder.Err();
    recorder.Signal(SIGUSR2);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();

    const std::string file = directory.File("take.mov");
    EXPECT_EQ(Trimmed(recorder.Out()), file);
    ExpectSeamless(file, 10, 1, recorder.Err());
    int pauses = 0;
    const double paused = SummaryPaused(recorder.Err(), &pauses);
    // From the picture after the signal on.
    EXPECT_GE(paused, 8 - FRAME) << recorder.Err();
    EXPECT_LE(paused, 9.0) << recorder.Err();
    EXPECT_EQ(pauses, 1);
    for (const char* kind : {"  video: ", "  audio: "}) {
        const auto summary = LinesStartingWith(recorder.Err(), kind);
        ASSERT_EQ(summary.size(), 1u) << recorder.Err();
        // No fillers for the pause; what is filled is repeated pictures a loaded machine lost.
        EXPECT_NE(summary[0].find(" skipped, 0 filler, "), std::string::npos) << summary[0];
    }
}

// A pause's seam does not click: the sound fades out before it and in after it, so that the
// sound changes there no more abruptly than the tone does anywhere (cut at the seam it would
// jump by up to twice its amplitude, a second difference in the thousands).
TEST(Pause, DoesNotClick)
{
    TempDir directory;
    const std::string file = directory.File("take.wav");
    ChildProcess recorder(Command({"--duration", "2", "--output", file}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 0.5;
    })) << recorder.Err();
    recorder.Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.Signal(SIGUSR2);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    int pauses = 0;
    ASSERT_GT(SummaryPaused(recorder.Err(), &pauses), 0.1) << recorder.Err();
    const Abruptness abrupt = LargestSecondDifference(file);
    EXPECT_LT(abrupt.largest, 150) << "at " << abrupt.at << " s";
    EXPECT_GT(abrupt.largest, 30) << "the tone is there";
}

// On a terminal: the space bar and p, five pauses of a second each. The terminal is as it
// was once the recording is over.
TEST(Pause, ByKeysOnATerminal)
{
    TempDir directory;
    TerminalProcess recorder(Recording(directory, "3.5"));
    const struct termios before = recorder.Settings();
    for (int round = 0; round < 5; ++round) {
        const double at = 0.5 + 0.5 * round;
        ASSERT_TRUE(recorder.WaitForOutput([at](const std::string&, const std::string& terminal) {
            return ProgressSeconds(terminal) >= at && LatestProgress(terminal).find(" paused ") == std::string::npos;
        })) << recorder.Terminal();
        recorder.Type(round % 2 ? "p" : " ");
        ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
            return LatestProgress(terminal).find(" paused ") != std::string::npos;
        })) << recorder.Terminal();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        recorder.Type(round % 2 ? " " : "p");
    }
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Terminal();
    EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));

    ExpectSeamless(directory.File("take.mov"), 3.5, 5, recorder.Terminal());
    int pauses = 0;
    EXPECT_GE(SummaryPaused(recorder.Terminal(), &pauses), 5 * (1 - FRAME)) << recorder.Terminal();
    EXPECT_EQ(pauses, 5);
}

// Stopped while paused (SIGTERM, on a terminal): the file ends where the pause began, and the
// terminal is put back.
TEST(Pause, StoppedWhilePausedTheFileEndsAtThePause)
{
    TempDir directory;
    TerminalProcess recorder(Recording(directory, "10"));
    const struct termios before = recorder.Settings();
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
        return ProgressSeconds(terminal) >= 2;
    })) << recorder.Terminal();
    recorder.Type(" ");
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
        return LatestProgress(terminal).find(" paused ") != std::string::npos;
    })) << recorder.Terminal();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // By now what came before the pause has been recorded, and nothing more.
    const double recorded = ProgressSeconds(recorder.Terminal());
    recorder.Signal(SIGTERM);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Terminal();
    EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));

    const std::string file = directory.File("take.mov");
    const Probe probe = Probe::Of(file);
    const Probe::Stream* video = probe.Find("video");
    ASSERT_TRUE(video) << probe.error;
    // The progress line shows tenths; the pause began with the next picture.
    EXPECT_NEAR(video->duration, recorded, 0.1 + FRAME);
    EXPECT_NEAR(SummaryLength(recorder.Terminal()), probe.duration, 0.006) << recorder.Terminal();
    ExpectSeamless(file, video->duration, 0, recorder.Terminal());
    int pauses = 0;
    EXPECT_GE(SummaryPaused(recorder.Terminal(), &pauses), 1 - FRAME) << recorder.Terminal();
    EXPECT_EQ(pauses, 1);
}

struct Ending {
    const char* label;
    std::vector<std::string> arguments;
    int signal;  // sent once recording, or 0
    bool exited;
    int code;  // exit status, or the signal that ended it
};

class TerminalPutBack : public ::testing::TestWithParam<Ending> {};

// However capture-record ends, the terminal reads lines and echoes them again; while it
// records, it takes each key as it comes.
TEST_P(TerminalPutBack, HoweverTheRecorderEnds)
{
    const Ending& ending = GetParam();
    TempDir directory;
    std::vector<std::string> arguments = Command(ending.arguments);
    arguments.insert(arguments.end(), {"--output", directory.File("take")});
    TerminalProcess recorder(arguments);
    const struct termios before = recorder.Settings();
    if (ending.signal != 0) {
        ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
            return ProgressSeconds(terminal) >= 0.5;
        })) << recorder.Terminal();
        EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), 0u) << "the keys have the terminal";
        recorder.Signal(ending.signal);
    }
    const int status = recorder.Wait();
    if (ending.exited) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ending.code) << recorder.Terminal();
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.code) << recorder.Terminal();
    }
    EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

const Ending ENDINGS[] = {
    {"Finished", {"--video", "none", "--duration", "0.5"}, 0, true, 0},
    {"AFailure", {"--audio", "pulse:nothing"}, 0, true, 2},
    {"Interrupted", {"--video", "none", "--duration", "10"}, SIGINT, true, 0},
    {"HungUp", {"--video", "none", "--duration", "10"}, SIGHUP, true, 0},
    // A CPU time limit reached (ulimit -t) stops the recording as SIGTERM does.
    {"CpuLimit", {"--video", "none", "--duration", "10"}, SIGXCPU, true, 0},
    // Signals that end a process by default (those that dump a core too, but for the core).
    {"Alarm", {"--video", "none", "--duration", "10"}, SIGALRM, false, SIGALRM},
    {"RealTime", {"--video", "none", "--duration", "10"}, SIGRTMIN + 1, false, SIGRTMIN + 1},
};

INSTANTIATE_TEST_SUITE_P(Pause, TerminalPutBack, ::testing::ValuesIn(ENDINGS),
                         [](const ::testing::TestParamInfo<Ending>& info) { return info.param.label; });

}  // namespace
}  // namespace Quolin::Test
