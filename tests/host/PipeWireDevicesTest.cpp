// capture-record on PipeWire nodes and on the screen of the desktop portal, in a private desktop
// session of the test's own (PipeWire, WirePlumber, and for the screen a headless sway with the
// ScreenCast portal): what lands in the file, the device changes it hears, and the one line it
// says when something is missing.

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/host/TerminalProcess.h"
#include "tests/platform/linux/support/DesktopSession.h"
#include "tests/support/FFmpegTools.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;

// GStreamer's live SMPTE picture as the PipeWire camera `name`, as desktop programs make one.
// pipewiresink settles its format before a reader links, so the format is given: left open,
// videotestsrc offers one no reader takes.
std::vector<std::string> GstCamera(const std::string& name, const std::string& format = "I420")
{
    return {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
            "video/x-raw,format=" + format + ",width=640,height=480,framerate=30/1", "!", "pipewiresink",
            "mode=provide", "stream-properties=p,media.class=Video/Source,node.name=" + name};
}

// The camera of the tests about what happens around a node: the tests' own picture node where
// it is built (pipewiresink can crash when a reader links on a loaded machine), else GStreamer's.
std::vector<std::string> Camera(const std::string& name)
{
#ifdef QUOLIN_TEST_PICTURE_NODE
    return {QUOLIN_TEST_PICTURE_NODE, name, "I420"};
#else
    return GstCamera(name);
#endif
}

size_t FilesIn(const TempDir& directory)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.Path())) ++count;
    return count;
}

// Whether the pictures of the file follow one another at exactly one frame period each.
::testing::AssertionResult OnTheFrameGrid(const std::string& file)
{
    const std::vector<double> times = PictureTimes(file);
    if (times.size() < 2) return ::testing::AssertionFailure() << times.size() << " pictures";
    for (size_t i = 1; i < times.size(); ++i) {
        if (std::abs(times[i] - times[i - 1] - FRAME) > 0.002) {
            return ::testing::AssertionFailure()
                   << "picture " << i << " at " << times[i] << " s follows one at " << times[i - 1] << " s";
        }
    }
    return ::testing::AssertionSuccess();
}

// The video of file, checked to be of that size and to decode cleanly; an empty stream where
// the file has none.
Probe::Stream CheckedVideo(const std::string& file, int width, int height)
{
    const Probe probe = Probe::Of(file);
    EXPECT_TRUE(probe.error.empty()) << probe.error;
    const Probe::Stream* video = probe.Find("video");
    if (!video) {
        ADD_FAILURE() << "no video in " << file;
        return {};
    }
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_EQ(DecodeErrors(file), "");
    return *video;
}

class DesktopFixture : public ::testing::Test {
protected:
    explicit DesktopFixture(DesktopSession::Options options = {}) : session(std::move(options)) {}

    void SetUp() override
    {
        if (!session.Running()) GTEST_SKIP() << "no desktop session: " << session.Problem();
    }

    ProcessResult Record(std::vector<std::string> arguments)
    {
        return RunProcess(Command(std::move(arguments)), session.Environment(), std::chrono::seconds(60));
    }

    // Waits until the daemon lists a node of that name; false after 20 s.
    bool WaitForNode(const std::string& name)
    {
        const std::string line = "node.name = \"" + name + "\"";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (session.Run({"pw-cli", "ls", "Node"}).out.find(line) != std::string::npos) return true;
        }
        return false;
    }

    // The node that command makes, named name, once it is listed.
    std::unique_ptr<ChildProcess> StartCamera(const std::vector<std::string>& command, const std::string& name)
    {
        auto camera = std::make_unique<ChildProcess>(command, session.Environment());
        EXPECT_TRUE(WaitForNode(name)) << camera->Err();
        return camera;
    }

    // A stereo null sink called name, playing a 440 Hz sine at FFmpeg's level of 1/8.
    std::unique_ptr<ChildProcess> StartTone(const std::string& name)
    {
        EXPECT_EQ(session
                      .Run({"pw-cli", "create-node", "adapter",
                            "{ factory.name=support.null-audio-sink node.name=" + name +
                                " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"})
                      .ExitCode(),
                  0);
        const std::string sine = files.File("sine.wav");
        EXPECT_EQ(RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000:duration=60", "-af", "pan=stereo|c0=c0|c1=c0", "-y",
                              sine})
                      .ExitCode(),
                  0);
        EXPECT_TRUE(WaitForNode(name));
        return std::make_unique<ChildProcess>(std::vector<std::string>{"pw-play", "--target", name, sine},
                                              session.Environment());
    }

    DesktopSession session;
    TempDir files;
};

using PipeWireRecording = DesktopFixture;

// The camera node is listed, and three seconds of it are its size, 90 pictures within one,
// and decode cleanly.
TEST_F(PipeWireRecording, OfACameraNodeHasItsSizeAndRate)
{
    auto camera = StartCamera(GstCamera("testcam"), "testcam");
    const ProcessResult listed = Record({"--list-devices"});
    EXPECT_NE(listed.out.find("pipewire:testcam\tvideo\tpipewire\t"), std::string::npos) << listed.out;

    const ProcessResult result =
        Record({"--video", "pipewire:testcam", "--audio", "none", "--duration", "3", "--output", files.File("cam")});
    ASSERT_EQ(result.ExitCode(), 0) << result.err << camera->Err();
    const std::string file = Trimmed(result.out);
    EXPECT_NEAR(CheckedVideo(file, 640, 480).frames, 90, 1);
}

// What a sink plays, through its monitor: three seconds of the tone, at its frequency and level.
TEST_F(PipeWireRecording, OfASinksMonitorHasTheTonesFrequencyAndLevel)
{
    auto player = StartTone("speaker");
    const ProcessResult listed = Record({"--list-devices"});
    EXPECT_NE(listed.out.find("pipewire:speaker.monitor\taudio\tpipewire\tMonitor of "), std::string::npos)
        << listed.out;

    const ProcessResult result = Record(
        {"--video", "none", "--audio", "pipewire:speaker.monitor", "--duration", "3", "--output", files.File("tone")});
    ASSERT_EQ(result.ExitCode(), 0) << result.err << player->Err();
    const std::string file = Trimmed(result.out);
    EXPECT_NEAR(Probe::Of(file).duration, 3.0, 0.05);
    // The left channel from 0.5 s to 2.5 s, as 32-bit floats: the player may start in silence.
    const std::string raw = files.File("tone.f32");
    ASSERT_EQ(RunProcess({"ffmpeg", "-v", "error", "-i", file, "-ss", "0.5", "-t", "2", "-af", "pan=mono|c0=c0", "-f",
                          "f32le", "-y", raw})
                  .ExitCode(),
              0);
    const std::string bytes = ReadFile(raw);
    std::vector<float> sound(bytes.size() / sizeof(float));
    std::copy(bytes.data(), bytes.data() + sound.size() * sizeof(float), reinterpret_cast<char*>(sound.data()));
    ASSERT_GT(sound.size(), 90000u);
    double energy = 0;
    int crossings = 0;
    for (size_t i = 0; i < sound.size(); ++i) {
        energy += double(sound[i]) * sound[i];
        if (i > 0 && (sound[i - 1] < 0) != (sound[i] < 0)) ++crossings;
    }
    const double seconds = sound.size() / 48000.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 440, 3);
    // 1/8 amplitude: an RMS of 0.0884 (-21 dBFS).
    EXPECT_NEAR(std::sqrt(energy / sound.size()), 0.0884, 0.01);
}

struct Loss {
    const char* label;
    void (*cause)(DesktopSession& session, ChildProcess& camera);
    const char* said;
};

class PipeWireLoss : public DesktopFixture, public ::testing::WithParamInterface<Loss> {};

// A camera that goes two seconds into a ten-second recording (its producer ends, or the whole
// daemon) is a device that went away: one line names it, the exit status says it failed, and
// the file keeps what came.
TEST_P(PipeWireLoss, KeepsWhatCame)
{
    auto camera = StartCamera(Camera("testcam"), "testcam");
    ChildProcess recorder(Command({"--video", "pipewire:testcam", "--audio", "none", "--duration", "10", "--output",
                                   files.File("cam")}),
                          session.Environment());
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 2;
    })) << recorder.Err();
    GetParam().cause(session, *camera);
    const int status = recorder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Err();

    const std::vector<std::string> said = LinesStartingWith(recorder.Err(), "capture-record: pipewire:testcam: ");
    ASSERT_EQ(said.size(), 1u) << recorder.Err();
    EXPECT_NE(said[0].find(GetParam().said), std::string::npos) << said[0];
    const std::string file = Trimmed(recorder.Out());
    EXPECT_EQ(file.rfind(files.File("cam."), 0), 0u) << file;
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_GE(probe.duration, 1.9);
    EXPECT_LE(probe.duration, 4.5);
    EXPECT_EQ(DecodeErrors(file), "");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PipeWireLoss,
    ::testing::Values(Loss{"ProducerEnds", [](DesktopSession&, ChildProcess& camera) { camera.Signal(SIGKILL); },
                           "the device went away: The PipeWire node 'testcam' is gone"},
                      Loss{"DaemonEnds", [](DesktopSession& session, ChildProcess&) { session.StopDaemon("pipewire"); },
                           "the device went away: The PipeWire daemon went away"}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.label); });

// A camera that offers only a format no reader takes (what videotestsrc picks for pipewiresink
// when none is given) cannot be linked to: the one line says so, and nothing is recorded.
TEST_F(PipeWireRecording, OfANodeInAFormatNoneReadsSaysSo)
{
    auto camera = StartCamera(GstCamera("testcam", "ABGR64_LE"), "testcam");
    const ProcessResult result =
        Record({"--video", "pipewire:testcam", "--audio", "none", "--duration", "2", "--output", files.File("cam")});
    EXPECT_EQ(result.ExitCode(), 1) << result.err;
    const std::vector<std::string> said = LinesStartingWith(result.err, "capture-record: pipewire:testcam: ");
    ASSERT_EQ(said.size(), 1u) << result.err;
    EXPECT_NE(said[0].find("it offers no format we can read"), std::string::npos) << said[0];
    EXPECT_EQ(result.out, "");
}

// A camera that renegotiates its format while it is recorded: into what, and two points of the
// recording's 640x480 to look at once it has: one on a border the new shape leaves (a bar of
// the colour bars before), and one inside it on the white bar.
struct Renegotiation {
    const char* label;
    const char* format;
    const char* size;
    const char* extension;
    int borderX, borderY;
    int whiteX, whiteY;
};

class PipeWireRenegotiation : public DesktopFixture, public ::testing::WithParamInterface<Renegotiation> {};

struct Rgb {
    int r, g, b;
};

// The pixel at (x, y) of a 640x480 picture as packed RGB.
Rgb PixelOf(const std::string& picture, int x, int y)
{
    const size_t at = (static_cast<size_t>(y) * 640 + x) * 3;
    if (picture.size() < at + 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(picture[at]), static_cast<unsigned char>(picture[at + 1]),
            static_cast<unsigned char>(picture[at + 2])};
}

bool IsBlack(const Rgb& pixel)
{
    return pixel.r >= 0 && pixel.r < 40 && pixel.g < 40 && pixel.b < 40;
}

bool IsWhite(const Rgb& pixel)
{
    return pixel.r > 200 && pixel.g > 200 && pixel.b > 200;
}

// The recording keeps its frame size; the camera's new pictures are scaled into it with their
// shape kept and black borders, and the change is logged once.
TEST_P(PipeWireRenegotiation, KeepsTheFrameSizeAndThePicturesShape)
{
#ifndef QUOLIN_TEST_PICTURE_NODE
    GTEST_SKIP() << "the tests' picture node is not built";
#else
    const Renegotiation& change = GetParam();
    auto camera = StartCamera({QUOLIN_TEST_PICTURE_NODE, "testcam", "BGRx", "640", "480", "--then", change.format,
                               change.size},
                              "testcam");
    ChildProcess recorder(Command({"--video", "pipewire:testcam", "--audio", "none", "-v", "1", "--output",
                                   files.File(std::string("cam.") + change.extension)}),
                          session.Environment());
    const auto recorded = [&](double seconds) {
        return recorder.WaitForOutput(
            [&](const std::string&, const std::string& err) { return ProgressSeconds(err) >= seconds; });
    };
    ASSERT_TRUE(recorded(1)) << recorder.Err();
    camera->Signal(SIGUSR1);
    const std::string taken = std::string("format ") + change.format + " " + change.size;
    ASSERT_TRUE(camera->WaitForOutput(
        [&](const std::string& out, const std::string&) { return out.find(taken) != std::string::npos; }))
        << camera->Out() << camera->Err();
    ASSERT_TRUE(recorded(ProgressSeconds(recorder.Err()) + 1)) << recorder.Err();
    recorder.Signal(SIGINT);
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();

    const std::string file = Trimmed(recorder.Out());
    CheckedVideo(file, 640, 480);
    // The picture at second `at` of the file; with at < 0, the last picture.
    const auto picture = [&](double at) {
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error"};
        command.insert(command.end(), {at < 0 ? "-sseof" : "-ss", std::to_string(at), "-i", file, "-map", "0:v"});
        if (at >= 0) command.insert(command.end(), {"-frames:v", "1"});
        command.insert(command.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-y", files.File("pictures.rgb")});
        const ProcessResult decoded = RunProcess(command);
        EXPECT_EQ(decoded.ExitCode(), 0) << decoded.err;
        const std::string pictures = ReadFile(files.File("pictures.rgb"));
        const size_t size = 640 * 480 * 3;
        return pictures.size() < size ? std::string() : pictures.substr((pictures.size() / size - 1) * size, size);
    };
    const std::string first = picture(0.2);
    const std::string last = picture(-0.3);
    EXPECT_FALSE(IsBlack(PixelOf(first, change.borderX, change.borderY))) << "a bar before the change";
    EXPECT_TRUE(IsBlack(PixelOf(last, change.borderX, change.borderY))) << "a border after it";
    EXPECT_TRUE(IsWhite(PixelOf(last, change.whiteX, change.whiteY))) << "the white bar, in the shape kept";
    // Said once, on the line glog writes.
    size_t said = 0;
    for (size_t at = 0; (at = recorder.Err().find("] pipewire:testcam: pictures now ", at)) != std::string::npos; ++at) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << recorder.Err();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PipeWireRenegotiation,
    ::testing::Values(Renegotiation{"Wider", "BGRx", "1280x480", "mkv", 320, 60, 45, 200},
                      Renegotiation{"Narrower", "BGRx", "240x480", "mov", 100, 100, 217, 100},
                      Renegotiation{"IntoI420", "I420", "320x320", "mkv", 40, 100, 100, 100}),
    [](const ::testing::TestParamInfo<Renegotiation>& info) { return std::string(info.param.label); });

// --watch-devices hears a camera and a sink's monitor come, the camera go, and the monitor go
// with the daemon.
TEST_F(PipeWireRecording, NodesThatComeAndGoAreWatched)
{
    ChildProcess watch(Command({"--watch-devices"}), session.Environment());
    ASSERT_TRUE(watch.WaitForOutput([](const std::string&, const std::string& err) {
        return err.find("watching devices") != std::string::npos;
    })) << watch.Err();
    auto seen = [&](const std::string& line) {
        return watch.WaitForOutput(
            [&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; });
    };

    auto camera = std::make_unique<ChildProcess>(Camera("testcam"), session.Environment());
    EXPECT_TRUE(seen("added\tpipewire:testcam\tvideo\tpipewire\t")) << watch.Out() << watch.Err();
    auto player = StartTone("speaker");
    EXPECT_TRUE(seen("added\tpipewire:speaker.monitor\taudio\tpipewire\t")) << watch.Out() << watch.Err();
    camera.reset();
    EXPECT_TRUE(seen("removed\tpipewire:testcam\tvideo\tpipewire\t")) << watch.Out() << watch.Err();
    // A daemon that goes away takes its nodes along, which no event of its says.
    session.StopDaemon("pipewire");
    EXPECT_TRUE(seen("removed\tpipewire:speaker.monitor\taudio\tpipewire\t")) << watch.Out() << watch.Err();
}

struct Refusal {
    const char* label;
    std::vector<std::string> arguments;
    const char* said;  // the start of the one line that says what is missing
};

// A node that is not there, or not a source, is a bad command line: one line says why, before
// anything is recorded.
TEST_F(PipeWireRecording, ThatCannotBeginSaysWhatIsMissing)
{
    auto player = StartTone("speaker");
    const Refusal refusals[] = {
        {"no such node", {"--video", "pipewire:nosuch", "--audio", "none"},
         "capture-record: pipewire:nosuch: no PipeWire node 'nosuch'"},
        {"no such serial", {"--video", "none", "--audio", "pipewire:#987654321"},
         "capture-record: pipewire:#987654321: no PipeWire node with serial 987654321"},
        {"a sink", {"--video", "none", "--audio", "pipewire:speaker"},
         "capture-record: pipewire:speaker: the PipeWire node 'speaker' is an Audio/Sink, not a source; "
         "pipewire:speaker.monitor records what it plays"},
        {"sound as video", {"--video", "pipewire:speaker.monitor", "--audio", "none"},
         "capture-record: 'pipewire:speaker.monitor' is not a video device"},
        {"no portal on the bus", {"--video", "portal:screen", "--audio", "none"},
         "capture-record: portal:screen: No desktop portal (org.freedesktop.portal.Desktop) on the session bus"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        TempDir directory;
        std::vector<std::string> arguments = refusal.arguments;
        arguments.insert(arguments.end(), {"--duration", "2", "--output", directory.File("take")});
        const ProcessResult result = Record(arguments);
        EXPECT_EQ(result.ExitCode(), 2) << result.err;
        EXPECT_EQ(LinesStartingWith(result.err, refusal.said).size(), 1u) << result.err;
        EXPECT_EQ(FilesIn(directory), 0u);
    }
}

TEST(PipeWireAbsent, WithoutADaemonANodeIsABadCommandLine)
{
    TempDir runtime;
    TempDir directory;
    const ProcessResult result = RunProcess(
        Command({"--video", "pipewire:testcam", "--audio", "none", "--output", directory.File("take")}),
        {"XDG_RUNTIME_DIR=" + runtime.Path(), "PIPEWIRE_RUNTIME_DIR=" + runtime.Path(), "PIPEWIRE_REMOTE="});
    EXPECT_EQ(result.ExitCode(), 2) << result.err;
    const std::vector<std::string> said =
        LinesStartingWith(result.err, "capture-record: pipewire:testcam: no PipeWire daemon");
    EXPECT_EQ(said.size(), 1u) << result.err;
    EXPECT_EQ(FilesIn(directory), 0u);
}

DesktopSession::Options Screen(std::vector<std::string> swayConfig = {})
{
    DesktopSession::Options options;
    options.screen = true;
    options.swayConfig = std::move(swayConfig);
    return options;
}

class PortalScreen : public DesktopFixture {
protected:
    explicit PortalScreen(DesktopSession::Options options = Screen()) : DesktopFixture(std::move(options)) {}

    // Records the screen for seconds; the file, checked to be the screen's size, its pictures
    // on the frame grid, as many as the time asked holds, and no filler among them.
    std::string RecordScreen(int seconds)
    {
        const ProcessResult result = Record({"--video", "portal:screen", "--audio", "none", "--duration",
                                             std::to_string(seconds), "--output", files.File("screen")});
        EXPECT_EQ(result.ExitCode(), 0) << result.err;
        EXPECT_NE(result.err.find(" 0 skipped, 0 filler"), std::string::npos) << result.err;
        const std::string file = Trimmed(result.out);
        const Probe probe = Probe::Of(file);
        EXPECT_TRUE(probe.error.empty()) << probe.error;
        const Probe::Stream* video = probe.Find("video");
        if (!video) {
            ADD_FAILURE() << "no video in " << file;
            return file;
        }
        EXPECT_EQ(video->width, 1280);
        EXPECT_EQ(video->height, 720);
        EXPECT_NEAR(video->frames, 30 * seconds, 1);
        EXPECT_NEAR(SummaryLength(result.err), seconds, FRAME) << result.err;
        EXPECT_TRUE(OnTheFrameGrid(file));
        EXPECT_EQ(DecodeErrors(file), "");
        return file;
    }
};

class PortalScreenWithClock : public PortalScreen {
protected:
    PortalScreenWithClock()
        : PortalScreen(Screen({"exec foot sh -c 'while :; do date +%T.%N; sleep 0.05; done'"}))
    {
    }
};

// A terminal that prints the time twenty times a second: the screen changes, and the
// recording shows it changing, on the grid of its rate.
TEST_F(PortalScreenWithClock, RecordsTheChangesOnTheFrameGrid)
{
    const std::string file = RecordScreen(3);
    const std::vector<std::string> hashes = PictureHashes(file, -1);
    EXPECT_GT(std::set<std::string>(hashes.begin(), hashes.end()).size(), 20u);
}

// The portal sends nothing while the desktop stands still: eight seconds of it are still
// eight seconds at 30 fps, each picture the desktop's, none a black filler.
TEST_F(PortalScreen, KeepsItsFrameRateWhileTheDesktopStandsStill)
{
    const std::string file = RecordScreen(8);
    const std::vector<std::string> hashes = PictureHashes(file, -1);
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 1u);
    // The background, #336699, whose luma is about 92.
    EXPECT_NEAR(BrightestPicture(file), 92, 8);
}

// A portal that hangs (its back end stopped) while the recording opens the screen: Ctrl-C
// ends the recording at once, nothing recorded, rather than when the portal answers.
TEST_F(PortalScreen, CtrlCEndsTheWaitForAPortalThatHangs)
{
    session.SignalDaemon("xdg-desktop-portal-wlr", SIGSTOP);
    ChildProcess recorder(
        Command({"--video", "portal:screen", "--audio", "none", "-v", "30", "--output", files.File("screen")}),
        session.Environment());
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return err.find("portal:screen: asking the desktop portal for the screen") != std::string::npos;
    })) << recorder.Err();
    recorder.Signal(SIGINT);
    // Well within the portal's 30 s, however loaded the machine.
    const int status = recorder.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Err();
    EXPECT_EQ(LinesStartingWith(recorder.Err(), "capture-record: interrupted before the recording began").size(), 1u)
        << recorder.Err();
    EXPECT_EQ(recorder.Out(), "");
    EXPECT_EQ(FilesIn(files), 0u);
}

// The portal itself stopped: the screen is refused with one line that says it did not answer.
TEST_F(PortalScreen, APortalThatHangsIsSaidNotToAnswer)
{
    session.SignalDaemon("xdg-desktop-portal", SIGSTOP);
    const ProcessResult result =
        Record({"--video", "portal:screen", "--audio", "none", "--duration", "2", "--output", files.File("screen")});
    EXPECT_EQ(result.ExitCode(), 2) << result.err;
    EXPECT_EQ(LinesStartingWith(result.err, "capture-record: portal:screen: The desktop portal did not answer within 5 s")
                  .size(),
              1u)
        << result.err;
    EXPECT_EQ(FilesIn(files), 0u);
}

// The portal itself stopped, and Ctrl-C while the recorder looks for it, before it has opened
// anything, on a terminal of its own: the recorder ends at once, as for any stop before the
// recording began, rather than when the look-up gives up; the terminal is put back.
TEST_F(PortalScreen, CtrlCEndsTheLookUpOfAPortalThatHangs)
{
    session.SignalDaemon("xdg-desktop-portal", SIGSTOP);
    std::vector<std::string> command = {"/usr/bin/env"};
    for (std::string& entry : session.Environment()) command.push_back(std::move(entry));
    for (std::string& argument :
         Command({"--video", "portal:screen", "--audio", "none", "-v", "30", "--output", files.File("screen")})) {
        command.push_back(std::move(argument));
    }
    TerminalProcess recorder(command);
    const struct termios before = recorder.Settings();
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& terminal) {
        return terminal.find("portal:screen: looking for the desktop portal") != std::string::npos;
    })) << recorder.Terminal();
    recorder.Signal(SIGINT);
    const int status = recorder.Wait();
    const std::string said = recorder.Terminal();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("capture-record: interrupted before the recording began"), std::string::npos) << said;
    EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
    EXPECT_EQ(recorder.Settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(recorder.Out(), "");
    EXPECT_EQ(FilesIn(files), 0u);
}

// Where the portal refuses: the choice of what to cast (no such output: SelectSources), or
// the cast itself (xdg-desktop-portal-wlr 0.7 without our screencopy helper: Start).
struct PortalRefusal {
    const char* label;
    std::string castOutput;
    bool screenCopyHelper;
    const char* said;
};

class PortalThatRefuses : public PortalScreen, public ::testing::WithParamInterface<PortalRefusal> {
protected:
    PortalThatRefuses() : PortalScreen(Refusing(GetParam())) {}

    static DesktopSession::Options Refusing(const PortalRefusal& refusal)
    {
        DesktopSession::Options options = Screen();
        options.castOutput = refusal.castOutput;
        options.screenCopyHelper = refusal.screenCopyHelper;
        return options;
    }
};

// A portal that refuses the cast is known only once the session opens the screen: one line
// says so, and nothing is left behind.
TEST_P(PortalThatRefuses, SaysSoAndRecordsNothing)
{
    if (!GetParam().screenCopyHelper && !DesktopSession::CastBackendNeedsHelper()) {
        GTEST_SKIP() << "this xdg-desktop-portal-wlr casts without the helper";
    }
    const ProcessResult result =
        Record({"--video", "portal:screen", "--audio", "none", "--duration", "2", "--output", files.File("screen")});
    EXPECT_EQ(result.ExitCode(), 1) << result.err;
    const std::vector<std::string> said = LinesStartingWith(result.err, "capture-record: portal:screen: ");
    ASSERT_EQ(said.size(), 1u) << result.err;
    EXPECT_NE(said[0].find(GetParam().said), std::string::npos) << said[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(FilesIn(files), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PortalThatRefuses,
    ::testing::Values(PortalRefusal{"SelectSources", "NO-SUCH-OUTPUT", true, "SelectSources"},
                      PortalRefusal{"Start", "HEADLESS-1", false, "failed Start (response 2)"}),
    [](const ::testing::TestParamInfo<PortalRefusal>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace Quolin::Test
