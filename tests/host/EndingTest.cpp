// capture-record keeps the recording however its process is ended: signals from its first
// moments on, pipes whose reader has gone, a terminal that is closed. Each case runs the
// recorder as users run it (from a shell, in a pipeline, on a terminal of its own) and checks
// what is left by decoding it.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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

constexpr auto POLL = std::chrono::milliseconds(1);

std::string StatusText(int status)
{
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// How many threads the process runs; 0 once it is gone.
int Threads(pid_t pid)
{
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// Until the recorder runs a thread besides its main one, which it starts as the plug-in
// registers, long before it opens a device.
void WaitForItsFirstThread(const ChildProcess& recorder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Threads(recorder.Pid()) == 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(POLL);
}

// The file a recording ended as: named on stdout, alone in its folder, and decoding clean.
void ExpectKept(const std::string& out, const TempDir& directory, const std::string& file)
{
    EXPECT_EQ(Trimmed(out), file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1) << "no .part left";
    EXPECT_EQ(DecodeErrors(file), "");
}

struct EarlySignal {
    const char* label;
    int signal;
    int afterMs;  // after the recorder has started its first thread of its own
};

class SignalAsItStarts : public ::testing::TestWithParam<EarlySignal> {};

// A signal while the recorder is still starting (loading the plug-in, opening the devices)
// ends it as one later does: a stop before the recording began leaves nothing and says so,
// exit status 1; once it began, the file is kept. Never the signal's default action, which
// would end the process with nothing said and a .part left.
TEST_P(SignalAsItStarts, EndsItCleanly)
{
    const EarlySignal& early = GetParam();
    TempDir directory;
    ChildProcess recorder(Command({"--duration", "1", "--output", directory.File("take")}));
    WaitForItsFirstThread(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(early.afterMs));
    recorder.Signal(early.signal);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << StatusText(status) << "\n" << recorder.Err();
    const std::string said = recorder.Err();
    if (!recorder.Out().empty()) {
        // Recorded, or recorded one stream only (stopped as it began, after a first sound
        // frame and before any picture): exit status 1 then, and said. A track without a
        // frame is one FFmpeg's tool will not decode the file with, but its reader reads it.
        const std::string file = directory.File("take.mkv");
        EXPECT_EQ(Trimmed(recorder.Out()), file);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1) << "no .part left";
        const ProcessResult probe = RunProcess({"ffprobe", "-v", "error", file});
        EXPECT_EQ(probe.ExitCode(), 0) << probe.err;
        EXPECT_EQ(probe.err, "");
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_TRUE(said.find("capture-record: interrupted before the recording began") != std::string::npos ||
                said.find("capture-record: stopped before anything was recorded") != std::string::npos)
        << said;
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

const EarlySignal EARLY_SIGNALS[] = {
    {"Sigterm", SIGTERM, 0},         {"Sigint", SIGINT, 0},          {"Sighup", SIGHUP, 0},
    {"SigtermLater", SIGTERM, 60}, {"SigintLater", SIGINT, 150},
};

INSTANTIATE_TEST_SUITE_P(Ending, SignalAsItStarts, ::testing::ValuesIn(EARLY_SIGNALS),
                         [](const ::testing::TestParamInfo<EarlySignal>& info) { return info.param.label; });

// The space bar pressed twice as the recorder starts, before the recording began: paused and
// resumed, the recording runs unpaused and ends at its length by itself. (Left paused, it
// would record nothing until stopped, which a SIGTERM does after a while.) The keys are typed
// before the recorder reads the terminal, and so come before the recording begins.
TEST(Ending, APauseTakenBackAsItStartsLeavesTheRecordingUnpaused)
{
    TempDir directory;
    TerminalProcess recorder(Command({"--duration", "1", "--output", directory.File("take")}));
    recorder.Type("  ");
    const bool ended = recorder.WaitForOutput([](const std::string& out, const std::string&) { return !out.empty(); },
                                              std::chrono::seconds(10));
    if (!ended) recorder.Signal(SIGTERM);
    const int status = recorder.Wait();
    EXPECT_TRUE(ended) << "still recording after 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << recorder.Terminal();
    EXPECT_EQ(LinesStartingWith(recorder.Terminal(), "  paused: "), std::vector<std::string>{}) << recorder.Terminal();
    const std::string file = directory.File("take.mkv");
    ExpectKept(recorder.Out(), directory, file);
    EXPECT_NEAR(Probe::Of(file).duration, 1.0, 0.1);
}

struct Pipeline {
    const char* label;
    // A bash script: $0 is capture-record, $1 the output; it prints "recorder=STATUS".
    const char* script;
};

class ReaderGone : public ::testing::TestWithParam<Pipeline> {};

// Output that nobody reads any more (a pipe whose reader has gone) costs the lines written to
// it, not the recording: the file is kept, under its final name, and the exit status is 0.
TEST_P(ReaderGone, LosesOnlyTheLines)
{
    TempDir directory;
    const std::string file = directory.File("take.mkv");
    const ProcessResult result = RunProcess({"/bin/bash", "-c", GetParam().script, CAPTURE_RECORD, file});
    EXPECT_NE(result.out.find("recorder=0"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1) << "no .part left";
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_NEAR(probe.duration, 1.5, 0.1);
    EXPECT_EQ(DecodeErrors(file), "");
}

const Pipeline PIPELINES[] = {
    // Its path on stdout comes when the reader has long gone.
    {"StdoutNobodyReads", R"("$0" --duration 1.5 --output "$1" | true; echo "recorder=${PIPESTATUS[0]}")"},
    // The first progress line is read, the rest goes nowhere.
    {"StderrClosedMidRecording",
     R"("$0" --duration 1.5 --output "$1" 2> >(head -c 1 > /dev/null); echo "recorder=$?"; wait)"},
};

INSTANTIATE_TEST_SUITE_P(Ending, ReaderGone, ::testing::ValuesIn(PIPELINES),
                         [](const ::testing::TestParamInfo<Pipeline>& info) { return info.param.label; });

// Ctrl-C on a terminal, with the recorder's lines going through a pipeline
// (capture-record 2>&1 | cat > log): the signal goes to the whole group, cat ends first, and
// the recorder's next line finds no reader. The recording is kept, the exit status is 0, and
// the terminal is put back.
TEST(Ending, CtrlCInAPipelineKeepsTheFile)
{
    TempDir directory;
    const std::string file = directory.File("take.mkv"), log = directory.File("log");
    // bash goes on after the pipeline (to say how the recorder ended) only with a trap of its
    // own for SIGINT; its commands still get the default one.
    TerminalProcess shell({"/bin/bash", "-c",
                           R"(trap : INT; "$0" --duration 30 --output "$1" 2>&1 | cat > "$2"; )"
                           R"(echo "recorder=${PIPESTATUS[0]}")",
                           CAPTURE_RECORD, file, log});
    const struct termios before = shell.Settings();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ProgressSeconds(ReadFile(log)) < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(ProgressSeconds(ReadFile(log)), 1) << ReadFile(log);
    EXPECT_EQ(shell.Settings().c_lflag & (ICANON | ECHO), 0u) << "the keys have the terminal";
    shell.Type("\x03");
    const int status = shell.Wait();
    EXPECT_TRUE(WIFEXITED(status)) << StatusText(status);
    EXPECT_EQ(Trimmed(shell.Out()), "recorder=0") << shell.Terminal() << ReadFile(log);
    EXPECT_EQ(shell.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_GE(probe.duration, 0.9);
    EXPECT_EQ(DecodeErrors(file), "");
}

// The terminal window closed, or the ssh connection dropped: the recorder is hung up (SIGHUP)
// and what it writes to the terminal fails from then on. It finishes the file as for SIGTERM,
// names it on stdout (a pipe here), and exits with status 0.
TEST(Ending, AClosedTerminalKeepsTheFile)
{
    TempDir directory;
    const std::string file = directory.File("take.mkv");
    TerminalProcess recorder(Command({"--duration", "30", "--output", directory.File("take")}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
        return ProgressSeconds(terminal) >= 1;
    })) << recorder.Terminal();
    recorder.HangUp();
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status);
    ExpectKept(recorder.Out(), directory, file);
    EXPECT_GE(Probe::Of(file).duration, 0.9);
}

// Under nohup a hang-up is not the recorder's business: it records on to its end.
TEST(Ending, UnderNohupAHangUpIsIgnored)
{
    TempDir directory;
    const std::string file = directory.File("take.mkv");
    ChildProcess recorder({"/bin/bash", "-c", R"(trap "" HUP; exec "$0" --duration 2 --output "$1")", CAPTURE_RECORD,
                           file});
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 0.5;
    })) << recorder.Err();
    recorder.Signal(SIGHUP);
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << recorder.Err();
    ExpectKept(recorder.Out(), directory, file);
    EXPECT_NEAR(Probe::Of(file).duration, 2.0, 0.1);
}

// An interactive shell with job control on a terminal of its own, reading commands as typed.
class Shell {
public:
    Shell() : terminal({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}) {}

    // Types line and waits until what the shell writes on stdout (a pipe) holds expected.
    bool Run(const std::string& line, const std::string& expected = "")
    {
        terminal.Type(line + "\n");
        return expected.empty() || terminal.WaitForOutput([&](const std::string& out, const std::string&) {
            return out.find(expected) != std::string::npos;
        });
    }
    bool Keys() const { return !(terminal.Settings().c_lflag & (ICANON | ECHO)); }

    TerminalProcess terminal;
};

struct JobControl {
    const char* label;
    // After Ctrl-Z, bg and a line typed at the shell: how the recording is brought to its end
    // there; the shell then prints "recorder=STATUS".
    const char* ending;
    bool foreground;  // brought back to the foreground for its end
};

class InTheBackground : public ::testing::TestWithParam<JobControl> {};

// Stopped with Ctrl-Z and sent to the background with bg, the recorder records on; the user
// types at the shell meanwhile, which a recorder reading the terminal would be stopped for
// (SIGTTIN), and one that put the terminal back from the background at its end would be
// stopped too (SIGTTOU). It ends by itself at its length, with exit status 0 and its file;
// brought back with fg, it takes the keys again before.
TEST_P(InTheBackground, RecordsOnAndEnds)
{
    const JobControl& job = GetParam();
    TempDir directory;
    const std::string file = directory.File("take.mkv");
    Shell shell;
    const struct termios before = shell.terminal.Settings();
    shell.Run(std::string("'") + CAPTURE_RECORD + "' --duration 5 --output '" + file + "'");
    ASSERT_TRUE(shell.terminal.WaitForOutput([](const std::string&, const std::string& terminal) {
        return ProgressSeconds(terminal) >= 1;
    })) << shell.terminal.Terminal();
    EXPECT_TRUE(shell.Keys()) << "the keys have the terminal";
    shell.terminal.Type("\x1a");
    ASSERT_TRUE(shell.terminal.WaitForOutput([](const std::string&, const std::string& terminal) {
        return terminal.find("Stopped") != std::string::npos;
    })) << shell.terminal.Terminal();
    EXPECT_FALSE(shell.Keys()) << "the shell has the terminal back";
    shell.Run("bg");
    ASSERT_TRUE(shell.Run("echo typed at the shell", "typed at the shell")) << shell.terminal.Terminal();
    shell.Run(job.ending);
    if (job.foreground) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!shell.Keys() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(shell.Keys()) << "taken again in the foreground";
    }
    ASSERT_TRUE(shell.terminal.WaitForOutput([](const std::string& out, const std::string&) {
        return out.find("recorder=") != std::string::npos && out.find('\n', out.find("recorder=")) != std::string::npos;
    })) << shell.terminal.Terminal();
    const std::string out = shell.terminal.Out();
    EXPECT_NE(out.find("recorder=0\n"), std::string::npos) << out << shell.terminal.Terminal();
    EXPECT_NE(out.find(file + "\n"), std::string::npos) << out;
    EXPECT_EQ(shell.terminal.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    // A second exit ends a shell that still has a stopped job.
    shell.Run("exit");
    shell.Run("exit");
    shell.terminal.Wait();
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    EXPECT_EQ(DecodeErrors(file), "");
}

const JobControl JOBS[] = {
    // wait returns as the job ends, or is stopped (status 128 + the signal).
    {"EndsThere", "wait %1; echo \"recorder=$?\"", false},
    {"BroughtBack", "sleep 0.5; fg > /dev/null; echo \"recorder=$?\"", true},
};

INSTANTIATE_TEST_SUITE_P(Ending, InTheBackground, ::testing::ValuesIn(JOBS),
                         [](const ::testing::TestParamInfo<JobControl>& info) { return info.param.label; });

}  // namespace
}  // namespace Quolin::Test
