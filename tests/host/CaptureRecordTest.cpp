// capture-record end to end: real recordings of the test devices and of an X server's
// screen, checked with ffprobe, GStreamer's discoverer and by decoding them; the containers
// and codecs asked for; interruptions; devices that go away; failures and their exit
// codes; the command line and its logging; the listings; watching devices come and go.
// (CaptureRecordOutputTest.cpp: the names of the files and what is never replaced.)

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

struct Expected {
    const char* label;
    std::vector<std::string> arguments;
    const char* output;  // --output in the test's directory
    const char* file;    // the file it ends as
    const char* format;
    const char* videoCodec;  // null: no video stream
    const char* audioCodec;  // null: no audio stream
    int width, height;
    double seconds;
    // How far the container's duration may be from seconds: a frame; a little more where the
    // audio encoder's own framing counts in it (MP3's 1152-sample frames).
    double tolerance;
    // What GStreamer's discoverer names in the file: its container and codecs.
    std::vector<const char*> discovered;
};

class Recording : public ::testing::TestWithParam<Expected> {
protected:
    TempDir directory;
};

// A recording ends with its file renamed to its final name, printed on stdout, and a
// summary on stderr whose length is the file's; the file has the container, streams and
// length asked for, GStreamer reads it as FFmpeg does, and it decodes without a word. (A
// loaded machine may skip pictures, which the summary says: the first ones skipped leave the
// pictures beginning that much later.)
TEST_P(Recording, GivesAFinishedFileThatPlays)
{
    const Expected& expected = GetParam();
    std::vector<std::string> arguments = expected.arguments;
    arguments.insert(arguments.end(), {"--output", directory.File(expected.output)});
    const ProcessResult result = RunProcess(Command(arguments));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const std::string file = directory.File(expected.file);
    EXPECT_EQ(Trimmed(result.out), file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1) << "no .part left";
    EXPECT_NE(result.err.find(" skipped, "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" filler"), std::string::npos) << result.err;

    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_EQ(probe.format, expected.format);
    EXPECT_EQ(probe.streams.size(), (expected.videoCodec ? 1u : 0u) + (expected.audioCodec ? 1u : 0u));
    const Probe::Stream* video = probe.Find("video");
    const Probe::Stream* audio = probe.Find("audio");
    double skipped = 0;  // pictures' worth of time
    if (expected.videoCodec) {
        ASSERT_TRUE(video);
        EXPECT_EQ(video->codec, expected.videoCodec);
        EXPECT_EQ(video->width, expected.width);
        EXPECT_EQ(video->height, expected.height);
        EXPECT_GT(video->frames, 0);
        const Counted pictures = SummaryCounts(result.err, "video");
        EXPECT_EQ(video->frames, pictures.frames) << result.err;
        skipped = static_cast<double>(std::max(pictures.skipped, 0LL)) * FRAME;
    }
    if (expected.audioCodec) {
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->codec, expected.audioCodec);
        EXPECT_EQ(audio->sampleRate, 48000);
        EXPECT_EQ(audio->channels, 2);
    }
    // Without sound, pictures skipped at the start or the end leave the file that much shorter.
    EXPECT_LE(probe.duration, expected.seconds + expected.tolerance);
    EXPECT_GE(probe.duration, expected.seconds - expected.tolerance - (audio ? 0 : skipped)) << result.err;
    if (probe.format == "aac") {
        // ADTS has no length of its own (ffprobe guesses one from the bit rate): the summary
        // gives what was recorded.
        EXPECT_NEAR(SummaryLength(result.err), expected.seconds, 0.001) << result.err;
    } else {
        EXPECT_NEAR(SummaryLength(result.err), probe.duration, 0.006) << result.err;
    }
    const std::string discovered = Discovered(file);
    for (const char* name : expected.discovered) EXPECT_NE(discovered.find(name), std::string::npos) << discovered;
    if (video && audio) {
        // The two streams start on one instant of their shared time line, however far apart the
        // devices delivered their first frames (also under a sanitizer or on a loaded machine).
        EXPECT_GE(video->start, audio->start - FRAME) << "audio and video start together";
        EXPECT_LE(video->start, audio->start + FRAME + skipped) << "audio and video start together\n" << result.err;
    }
    EXPECT_EQ(DecodeErrors(file), "");
}

const Expected RECORDINGS[] = {
    {"Defaults", {}, "capture", "capture.mkv", "matroska,webm", "h264", "aac", 1280, 720, 5.0, FRAME,
     {"container #0: Matroska", "H.264", "MPEG-4 AAC"}},
    {"BgraIsQuickTimeAnimationInMov",
     {"--pixel-format", "bgra", "--size", "640x480", "--duration", "2"},
     "capture", "capture.mov", "mov,mp4,m4a,3gp,3g2,mj2", "qtrle", "aac", 640, 480, 2.0, FRAME,
     {"container #0: Quicktime", "Run-length encoding", "MPEG-4 AAC"}},
    {"NoVideoIsMp3", {"--video", "none", "--duration", "2"}, "capture", "capture.mp3", "mp3", nullptr, "mp3", 0, 0,
     2.0, 2 * FRAME, {"MPEG-1 Layer 3"}},
    {"NoAudioIsH264Alone",
     {"--audio", "none", "--duration", "2", "--size", "1920x1080", "--rate", "30"},
     "capture", "capture.mkv", "matroska,webm", "h264", nullptr, 1920, 1080, 2.0, FRAME,
     {"container #0: Matroska", "H.264"}},
    {"HistogramDrawsTheTone", {"--video", "histogram", "--duration", "2"}, "capture", "capture.mkv", "matroska,webm",
     "h264", "aac", 520, 390, 2.0, FRAME, {"container #0: Matroska", "H.264", "MPEG-4 AAC"}},
    // The container named: a sound container records the tone alone, the test pattern left out.
    {"WavIsTheToneAlone", {"--duration", "2"}, "tone.wav", "tone.wav", "wav", nullptr, "pcm_s16le", 0, 0, 2.0, FRAME,
     {"audio #0: WAV"}},
    {"Mp3ByName", {"--duration", "2"}, "tone.mp3", "tone.mp3", "mp3", nullptr, "mp3", 0, 0, 2.0, 2 * FRAME,
     {"MPEG-1 Layer 3"}},
    // ADTS carries no length: FFmpeg estimates it from the bit rate.
    {"AacByName", {"--duration", "2"}, "tone.aac", "tone.aac", "aac", nullptr, "aac", 0, 0, 2.0, 0.1,
     {"MPEG-4 AAC"}},
    {"MkvByNameFromBgra", {"--pixel-format", "bgra", "--size", "640x480", "--duration", "2"}, "capture.mkv",
     "capture.mkv", "matroska,webm", "h264", "aac", 640, 480, 2.0, FRAME, {"container #0: Matroska", "H.264"}},
    {"MovByNameAsksForBgra", {"--size", "640x480", "--duration", "2"}, "capture.mov", "capture.mov",
     "mov,mp4,m4a,3gp,3g2,mj2", "qtrle", "aac", 640, 480, 2.0, FRAME,
     {"container #0: Quicktime", "Run-length encoding", "MPEG-4 AAC"}},
    {"MjpegIsMkvWithPcm", {"--video-codec", "mjpeg", "--size", "640x480", "--duration", "2"}, "capture",
     "capture.mkv", "matroska,webm", "mjpeg", "pcm_s16le", 640, 480, 2.0, FRAME,
     {"container #0: Matroska", "JPEG", "Raw 16-bit PCM audio"}},
    {"QtrleAsksForBgra", {"--video-codec", "qtrle", "--size", "640x480", "--duration", "2"}, "capture",
     "capture.mov", "mov,mp4,m4a,3gp,3g2,mj2", "qtrle", "aac", 640, 480, 2.0, FRAME,
     {"container #0: Quicktime", "Run-length encoding"}},
    {"H264ByName", {"--video-codec", "h264", "--size", "640x480", "--duration", "2"}, "capture.mkv", "capture.mkv",
     "matroska,webm", "h264", "aac", 640, 480, 2.0, FRAME, {"container #0: Matroska", "H.264"}},
};

std::string RecordingName(const ::testing::TestParamInfo<Expected>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(CaptureRecord, Recording, ::testing::ValuesIn(RECORDINGS), RecordingName);

// Five seconds at 30 fps are 150 pictures: each is in the file or was reported skipped
// (a loaded machine may fall behind), its slot then repeating the picture before, so that the
// file still has 150; and the file says as many as the summary.
TEST(CaptureRecord, DefaultRecordingAccountsForEveryPicture)
{
    TempDir directory;
    const ProcessResult result = RunProcess(Command({"--output", directory.File("capture")}));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const Counted pictures = SummaryCounts(result.err, "video");
    ASSERT_GE(pictures.skipped, 0) << result.err;
    ASSERT_GE(pictures.repeated, 0) << result.err;
    EXPECT_LE(pictures.frames, 151) << result.err;
    EXPECT_GE(pictures.frames + pictures.skipped, 149) << result.err;
    const Probe probe = Probe::Of(directory.File("capture.mkv"));
    const Probe::Stream* video = probe.Find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frames, pictures.frames + pictures.repeated);
    EXPECT_NEAR(static_cast<double>(video->frames), 150, 2);
    // A moving picture: no two of the first pictures are alike.
    const std::vector<std::string> hashes = PictureHashes(directory.File("capture.mkv"), 3);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[1], hashes[2]);
}

// The histogram of the tone lights up its picture: a mean luma of about 8.6, against about
// 0.1 for the histogram of silence.
TEST(CaptureRecord, HistogramDrawsTheSound)
{
    TempDir directory;
    const ProcessResult result =
        RunProcess(Command({"--video", "histogram", "--duration", "1", "--output", directory.File("capture")}));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_GT(BrightestPicture(directory.File("capture.mkv")), 2.0);
}

class Interrupted : public ::testing::Test {
protected:
    // Starts a ten-second recording and returns once its progress line says that seconds
    // have reached the encoder (on a loaded machine, later than that after the start).
    std::unique_ptr<ChildProcess> RecordFor(double seconds)
    {
        started = std::chrono::steady_clock::now();
        auto child =
            std::make_unique<ChildProcess>(Command({"--duration", "10", "--output", directory.File("capture")}));
        EXPECT_TRUE(child->WaitForOutput([seconds](const std::string&, const std::string& err) {
            return ProgressSeconds(err) >= seconds;
        })) << child->Err();
        return child;
    }
    // Seconds since the recording started.
    double Elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    TempDir directory;
    std::chrono::steady_clock::time_point started;
};

// The file holds what had reached the encoder (the progress line's tenths round it), and no
// more than the time that went by.
TEST_F(Interrupted, BySigintKeepsAFinishedFile)
{
    for (int signal : {SIGINT, SIGTERM}) {
        auto child = RecordFor(2);
        child->Signal(signal);
        const int status = child->Wait();
        const double elapsed = Elapsed();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << strsignal(signal) << ": " << child->Err();
        const std::string file = directory.File("capture.mkv");
        EXPECT_EQ(Trimmed(child->Out()), file);
        const Probe probe = Probe::Of(file);
        EXPECT_GE(probe.duration, 1.95 - FRAME) << strsignal(signal);
        EXPECT_LE(probe.duration, elapsed) << strsignal(signal);
        EXPECT_EQ(DecodeErrors(file), "") << strsignal(signal);
        std::filesystem::remove(file);
    }
}

// A capture stream pauses as it goes; the recorder's go at once, each on a thread of its own,
// also those of several outputs, so that its end does not wait for one pause after the
// other. Told by the thread that writes each stream's last line (its id is glog's third field).
TEST(CaptureRecord, ItsCaptureStreamsGoAtOnce)
{
    for (const int outputs : {1, 2}) {
        SCOPED_TRACE(std::to_string(outputs) + " outputs");
        TempDir directory;
        std::vector<std::string> arguments{"--duration", "1", "-v", "30"};
        for (int output = 0; output < outputs; ++output) {
            arguments.insert(arguments.end(), {"--output", directory.File("capture" + std::to_string(output) + ".mkv")});
        }
        const ProcessResult result = RunProcess(Command(arguments));
        ASSERT_EQ(result.ExitCode(), 0) << result.err;
        std::vector<std::string> goingThreads;
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("] audio: Dead") == std::string::npos && line.find("] video: Dead") == std::string::npos) {
                continue;
            }
            std::istringstream fields(line);
            std::string level, time, thread;
            fields >> level >> time >> thread;
            goingThreads.push_back(thread);
        }
        ASSERT_EQ(goingThreads.size(), 2u * outputs) << result.err;
        EXPECT_EQ(std::set<std::string>(goingThreads.begin(), goingThreads.end()).size(), goingThreads.size())
            << result.err;
    }
}

// Interrupted as its first progress line comes, before the encoder has written a packet
// or just after: a file that plays, or, with nothing recorded, a failure that leaves no
// file. (A container without a packet does not play.)
TEST_F(Interrupted, AsItBeginsGivesAFileThatPlaysOrNone)
{
    for (int round = 0; round < 6; ++round) {
        const int signal = round % 2 ? SIGTERM : SIGINT;
        SCOPED_TRACE(strsignal(signal));
        ChildProcess child(Command({"--duration", "10", "--output", directory.File("capture")}));
        ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) {
            return err.find(" frames ") != std::string::npos;
        })) << child.Err();
        child.Signal(signal);
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << child.Err();
        const std::string file = directory.File("capture.mkv");
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(Trimmed(child.Out()), file);
            const ProcessResult probe = RunProcess({"ffprobe", "-v", "error", file});
            EXPECT_EQ(probe.ExitCode(), 0) << probe.err;
            EXPECT_EQ(probe.err, "");
            std::filesystem::remove(file);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(child.Err().find("capture-record: stopped before anything was recorded"), std::string::npos)
                << child.Err();
            EXPECT_EQ(child.Out(), "");
            EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
        }
    }
}

TEST_F(Interrupted, BySigkillLeavesAPartFileThatDecodesToNearlyTheEnd)
{
    auto child = RecordFor(3);
    child->Signal(SIGKILL);
    child->Wait();
    const std::string part = directory.File("capture.part");
    ASSERT_TRUE(Exists(part));
    // Clusters of about a second are written as they close, and the encoder holds up to a
    // frame per core (x264's threads) before its packets come out: of the three seconds that
    // had reached it at the kill, at least the first is on disk.
    EXPECT_GE(LastPacketTime(part, "video"), 0.9);
    const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-v", "quiet", "-i", part, "-f", "null", "-"});
    EXPECT_EQ(decoded.ExitCode(), 0);
}

struct Failure {
    const char* label;
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;  // the start of the one line on stderr
};

class Failing : public ::testing::TestWithParam<Failure> {};

// Every failure is one line on stderr with the right exit code, and leaves no file.
TEST_P(Failing, SaysWhyInOneLineAndLeavesNoFile)
{
    const Failure& failure = GetParam();
    TempDir directory;
    std::vector<std::string> arguments = In(directory, failure.arguments);
    const bool ownOutput = std::find(arguments.begin(), arguments.end(), "--output") != arguments.end();
    if (!ownOutput) arguments.insert(arguments.end(), {"--output", directory.File("capture")});
    const ProcessResult result = RunProcess(Command(arguments), {"PULSE_SERVER=unix:/nonexistent/native"});
    EXPECT_EQ(result.ExitCode(), failure.exitCode) << result.err;
    EXPECT_EQ(Lines(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind(failure.message, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

const Failure FAILURES[] = {
    {"UnwritableDirectory", {"--output", "/sys/capture", "--duration", "1"}, 1,
     "capture-record: cannot write /sys/capture.part: Permission denied"},
    {"MissingDirectory", {"--output", "/nonexistent/capture", "--duration", "1"}, 1,
     "capture-record: cannot write /nonexistent/capture.part: No such file or directory"},
    {"UnknownVideoDevice", {"--video", "v4l2:/dev/video99"}, 2, "capture-record: no video device 'v4l2:/dev/video99'"},
    {"UnknownAudioDevice", {"--audio", "pulse:nothing"}, 2, "capture-record: no audio device 'pulse:nothing'"},
    {"AudioDeviceAsVideo", {"--video", "test:tone"}, 2, "capture-record: 'test:tone' is not a video device"},
    {"RateNotOffered", {"--size", "1920x1080", "--rate", "25"}, 2,
     "capture-record: test:pattern does not offer 25 fps at 1920x1080"},
    {"SizeNotOffered", {"--size", "100x100"}, 2, "capture-record: test:pattern does not offer 100x100"},
    {"UnknownOption", {"--colour"}, 2, "capture-record: unknown option --colour"},
    {"BadDuration", {"--duration", "soon"}, 2, "capture-record: --duration takes a positive number"},
    {"BadPixelFormat", {"--pixel-format", "rgb24"}, 2, "capture-record: --pixel-format takes yuv420p, bgra or argb"},
    {"NothingToRecord", {"--video", "none", "--audio", "none"}, 2, "capture-record: nothing to record"},
    {"HistogramWithoutAudio", {"--video", "histogram", "--audio", "none"}, 2,
     "capture-record: --video histogram draws the audio"},
    {"HexadecimalDuration", {"--duration", "0x10"}, 2, "capture-record: --duration takes a positive number"},
    {"AmbiguousOption", {"--list"}, 2, "capture-record: option --list is ambiguous: --list-devices, --list-modes"},
    {"UnknownOptionInACluster", {"-xv", "3"}, 2, "capture-record: unknown option -x"},
    {"OnlyAFolder", {"--output", "@/"}, 2, "capture-record: --output "},
    {"UnknownContainer", {"--output", "@/capture.ogg"}, 2, "capture-record: --output "},
    // The files are printed one a line.
    {"NameWithALineBreak", {"--output", "@/take\nother.mkv"}, 2, "capture-record: --output takes a path without a line break"},
    {"QtrleIntoMkv", {"--video-codec", "qtrle", "--output", "@/capture.mkv"}, 2,
     "capture-record: --video-codec qtrle does not go into a .mkv file"},
    {"VideoCodecWithoutVideo", {"--video", "none", "--video-codec", "h264"}, 2,
     "capture-record: --video-codec needs video"},
    {"MkvWithoutVideo", {"--video", "none", "--output", "@/capture.mkv"}, 2, "capture-record: a .mkv file holds video"},
    {"VideoIntoWav", {"--video", "test:pattern", "--output", "@/capture.wav"}, 2,
     "capture-record: a .wav file holds sound alone"},
};

std::string FailureName(const ::testing::TestParamInfo<Failure>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(CaptureRecord, Failing, ::testing::ValuesIn(FAILURES), FailureName);

struct Loss {
    const char* label;
    // What makes the source go away: its module unloaded, or its server killed.
    void (*cause)(PulseDaemon& pulse, const std::string& module);
};

class DeviceLost : public ::testing::TestWithParam<Loss> {};

// A device that goes away after three seconds of a ten-second recording: the file is
// finished with those three seconds, named and printed; one line says which device went
// away, the summary how long the file is; the exit status says it failed.
TEST_P(DeviceLost, KeepsWhatWasRecorded)
{
    PulseDaemon pulse;
    if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
    std::string module = pulse.Pactl({"load-module", "module-null-sink", "sink_name=vanishing"});
    module.erase(module.find_last_not_of(" \n") + 1);
    TempDir directory;
    ChildProcess child(Command({"--video", "none", "--audio", "pulse:vanishing.monitor", "--duration", "10",
                                "--output", directory.File("capture")}),
                       {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 3;
    })) << child.Err();
    GetParam().cause(pulse, module);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << child.Err();

    const std::string file = directory.File("capture.mp3");
    EXPECT_EQ(Trimmed(child.Out()), file);
    const std::vector<std::string> said = LinesStartingWith(child.Err(), "capture-record: pulse:vanishing.monitor: ");
    ASSERT_EQ(said.size(), 1u) << child.Err();
    EXPECT_NE(said[0].find("the device went away"), std::string::npos) << said[0];
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    // Three seconds had reached the file when the device went; what was on its way then
    // may follow, nothing after.
    EXPECT_GE(probe.duration, 2.9);
    EXPECT_LE(probe.duration, 4.5);
    EXPECT_NEAR(SummaryLength(child.Err()), probe.duration, 0.006) << child.Err();
    EXPECT_EQ(DecodeErrors(file), "");
    // A null sink's monitor is silent, and the summary says so.
    EXPECT_NE(child.Err().find("peak -inf dBFS"), std::string::npos) << child.Err();
    EXPECT_FALSE(Exists(directory.File("capture.part")));
}

const Loss LOSSES[] = {
    {"SourceUnloaded", [](PulseDaemon& pulse, const std::string& module) { pulse.Pactl({"unload-module", module}); }},
    {"ServerKilled", [](PulseDaemon& pulse, const std::string&) { kill(pulse.Pid(), SIGKILL); }},
};

std::string LossName(const ::testing::TestParamInfo<Loss>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(CaptureRecord, DeviceLost, ::testing::ValuesIn(LOSSES), LossName);

class LowFrameRate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
    }
    ProcessResult Record(const std::string& seconds)
    {
        return RunProcess(Command({"--video", "x11:" + server.Display(), "--rate", "1", "--duration", seconds,
                                   "--output", directory.File("screen")}));
    }

    XServer server{320, 240};
    TempDir directory;
};

// At one picture a second, the picture that starts before the end is shown only until the
// end: the pictures end with the sound (which is cut to the sample, and which the AAC
// encoder's whole frames make last a little longer), and the file is as long as the
// summary says.
TEST_F(LowFrameRate, TheLastPictureEndsWithTheRecording)
{
    const ProcessResult result = Record("3");
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const std::string file = directory.File("screen.mov");
    const Probe probe = Probe::Of(file);
    const Probe::Stream* video = probe.Find("video");
    const Probe::Stream* audio = probe.Find("audio");
    ASSERT_TRUE(video && audio) << probe.error;
    EXPECT_GE(video->frames, 2);
    EXPECT_LE(video->duration, audio->duration + 0.001);
    EXPECT_NEAR(SummaryLength(result.err), probe.duration, 0.006) << result.err;
    EXPECT_EQ(DecodeErrors(file), "");
}

// In one second the screen gives at most one picture, at its very start: either it is
// recorded, shown for that second, or the video recorded nothing, which is a failure that
// keeps the audio.
TEST_F(LowFrameRate, AStreamThatRecordedNothingFails)
{
    const ProcessResult result = Record("1");
    const std::string file = directory.File("screen.mov");
    EXPECT_EQ(Trimmed(result.out), file);
    const Probe probe = Probe::Of(file);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    ASSERT_TRUE(probe.Find("audio"));
    EXPECT_NEAR(probe.Find("audio")->duration, 1.0, 2 * FRAME);
    EXPECT_EQ(DecodeErrors(file), "");
    if (result.ExitCode() == 0) {
        const Probe::Stream* video = probe.Find("video");
        ASSERT_TRUE(video);
        EXPECT_EQ(video->frames, 1);
        EXPECT_LE(video->duration, probe.Find("audio")->duration + 0.001);
    } else {
        EXPECT_EQ(result.ExitCode(), 1) << result.err;
        const std::vector<std::string> said = LinesStartingWith(result.err, "capture-record: the video (x11:");
        ASSERT_EQ(said.size(), 1u) << result.err;
        EXPECT_NE(said[0].find("recorded nothing in 1.00 s; the file keeps the audio"), std::string::npos)
            << said[0];
    }
}

TEST(CaptureRecord, ListsTheRatesEachSizeOffers)
{
    const ProcessResult result = RunProcess(Command({"--list-modes", "test:pattern"}));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_EQ(result.out,
              "640x480: 5, 8, 10, 12, 15, 20, 23.976 (24000/1001), 24, 25, 29.97 (30000/1001), 30\n"
              "1280x720: 23.976 (24000/1001), 24, 25, 29.97 (30000/1001), 30\n"
              "1920x1080: 30\n"
              "3840x2160: 24, 25, 30\n");
    EXPECT_EQ(RunProcess(Command({"--list-modes", "test:tone"})).ExitCode(), 2);
    EXPECT_EQ(RunProcess(Command({"--list-modes", "v4l2:/dev/video99"})).ExitCode(), 2);
}

// An NTSC rate asked for as people write it is the rate recorded, and the summary writes it so.
TEST(CaptureRecord, RecordsTheNtscRatesAsPeopleWriteThem)
{
    for (const auto& [written, exact] : {std::pair{"29.97", "30000/1001"}, std::pair{"23.976", "24000/1001"}}) {
        SCOPED_TRACE(written);
        TempDir directory;
        const std::string file = directory.File("capture.mkv");
        const ProcessResult result =
            RunProcess(Command({"--audio", "none", "--size", "1280x720", "--rate", written, "--duration", "1", "--output", file}));
        ASSERT_EQ(result.ExitCode(), 0) << result.err;
        const ProcessResult probed = RunProcess(
            {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0", file});
        EXPECT_EQ(Trimmed(probed.out), exact);
        EXPECT_NE(result.err.find(std::string(" repeated, ") + written + " fps"), std::string::npos) << result.err;
    }
}

TEST(CaptureRecord, ListsDevicesOnePerLine)
{
    const ProcessResult result = RunProcess(Command({"--list-devices"}), {"PULSE_SERVER=unix:/nonexistent/native"});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_EQ(result.out.find("test:pattern\tvideo\ttest\t"), 0u) << result.out;
    EXPECT_NE(result.out.find("\ntest:tone\taudio\ttest\t"), std::string::npos) << result.out;
}

TEST(CaptureRecord, HelpTellsTheOptions)
{
    const ProcessResult result = RunProcess(Command({"--help"}));
    EXPECT_EQ(result.ExitCode(), 0);
    for (const char* option : {"--video", "--audio", "--duration", "--output", "--video-codec", "--overwrite", "-y",
                               "-n", "--pixel-format", "--size", "--rate", "--list-devices", "--list-modes",
                               "--watch-devices", "--for", "-v N", "GLOG_v", "capture-YYYY-MM-DD_HH-MM-SS",
                               ".mkv", ".mov", ".mp3", ".aac", ".wav", "Exit status", "space bar", "SIGUSR1",
                               "SIGUSR2", "--replay", "--replay-memory", "--replay-dir", "SIGRTMIN",
                               "replay-YYYY-MM-DD_HH-MM-SS"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

// Without -v, glog's own variables apply; -v overrides them. A lifecycle line of the
// session shows whether verbose lines are written.
TEST(CaptureRecord, LogsAsGlogsVariablesSayUnlessMinusV)
{
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        bool verbose;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{"GLOG_v=30"}, {}, true},
        {{"GLOG_v=30"}, {"-v", "0"}, false},
        {{}, {"-v", "30"}, true},
    };
    TempDir directory;
    int run = 0;
    for (const Case& each : cases) {
        std::vector<std::string> arguments = {"--video", "none", "--duration", "0.2", "--output",
                                              directory.File("run" + std::to_string(++run))};
        arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
        const ProcessResult result = RunProcess(Command(arguments), each.environment);
        EXPECT_EQ(result.ExitCode(), 0) << result.err;
        EXPECT_EQ(result.err.find("All sessions started") != std::string::npos, each.verbose)
            << (each.environment.empty() ? "" : each.environment[0]) << " " << result.err;
    }
}

// A user without a home (and without a runtime folder) gets one line for an error, not
// libpulse's complaints about the folders it cannot make: as this user with HOME pointing
// at no folder, and, when the test may, as the unprivileged user nobody.
TEST(CaptureRecord, AUserWithoutAHomeGetsOneLine)
{
    const std::vector<std::string> arguments = {
        "env", "-u", "PULSE_SERVER", "-u", "XDG_RUNTIME_DIR", "HOME=/dev/null", CAPTURE_RECORD, "--audio", "pulse:nothing"};
    std::vector<std::vector<std::string>> runs = {arguments};
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto nobody = [&](std::vector<std::string> command) {
        command.insert(command.begin(), asNobody.begin(), asNobody.end());
        return command;
    };
    // nobody must reach the build, which a checkout in a private home does not let it.
    if (geteuid() == 0 && RunProcess(nobody({"test", "-x", CAPTURE_RECORD})).ExitCode() == 0) {
        runs.push_back(nobody(arguments));
    } else {
        std::cout << "not run as nobody: not root, or nobody cannot run " << CAPTURE_RECORD << std::endl;
    }
    for (const auto& run : runs) {
        const ProcessResult result = RunProcess(run);
        EXPECT_EQ(result.ExitCode(), 2) << run[0] << ": " << result.err;
        EXPECT_EQ(result.err, "capture-record: no audio device 'pulse:nothing' (see --list-devices)\n") << run[0];
    }
}

TEST(CaptureRecord, WatchSeesAUeventAndASoundServersNewSource)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to trigger kernel uevents";
    PulseDaemon pulse;
    if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
    ChildProcess watch(Command({"--watch-devices", "--for", "60"}), {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(watch.WaitForOutput([](const std::string&, const std::string& err) {
        return err.find("watching devices") != std::string::npos;
    })) << watch.Err();

    {
        std::ofstream trigger("/sys/devices/virtual/mem/null/uevent");
        trigger << "change" << std::endl;
    }
    EXPECT_TRUE(watch.WaitForOutput([](const std::string& out, const std::string&) {
        return out.find("devices changed\n") != std::string::npos;
    })) << watch.Out();

    pulse.Pactl({"load-module", "module-null-sink", "sink_name=watched"});
    EXPECT_TRUE(watch.WaitForOutput([](const std::string& out, const std::string&) {
        return out.find("added\tpulse:watched.monitor\taudio\tpulse\t") != std::string::npos;
    })) << watch.Out();

    watch.Signal(SIGINT);
    const int status = watch.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CaptureRecord, RecordsTheScreenOfAnXServer)
{
    XServer server(800, 600);
    if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
    TempDir directory;
    const ProcessResult result = RunProcess(
        Command({"--video", "x11:" + server.Display(), "--duration", "2", "--output", directory.File("screen")}));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const std::string file = directory.File("screen.mov");
    EXPECT_EQ(Trimmed(result.out), file);
    const Probe probe = Probe::Of(file);
    EXPECT_EQ(probe.format, "mov,mp4,m4a,3gp,3g2,mj2");
    const Probe::Stream* video = probe.Find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "qtrle");
    EXPECT_EQ(video->width, 800);
    EXPECT_EQ(video->height, 600);
    // The screen came from one implementation, the tone from another: two sessions in one.
    ASSERT_TRUE(probe.Find("audio"));
    EXPECT_EQ(probe.Find("audio")->codec, "aac");
    // MOV keeps the AAC encoder's priming in its duration.
    EXPECT_NEAR(probe.duration, 2.0, 2 * FRAME);
    EXPECT_EQ(DecodeErrors(file), "");
}

// Two seconds of 1080p QuickTime Animation are about 23 MB: the muxer cuts a fragment at each
// key frame and before one grows past 4 MiB, so that some fragments begin with a picture that
// is not a key frame. The finished file still marks exactly the key frames as such.
TEST(CaptureRecord, QuickTimeFragmentsCutBySizeKeepTheirKeyFrames)
{
    TempDir directory;
    const std::string file = directory.File("large.mov");
    const ProcessResult result = RunProcess(Command({"--video", "test:pattern", "--size", "1920x1080", "--video-codec",
                                                     "qtrle", "--audio", "none", "--duration", "2", "--output", file}));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const ProcessResult packets = RunProcess(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of", "csv=p=0", file});
    std::vector<int> keys;
    int count = 0;
    std::istringstream lines(packets.out);
    for (std::string flags; std::getline(lines, flags); ++count) {
        if (flags.find('K') != std::string::npos) keys.push_back(count);
    }
    EXPECT_EQ(count, 60);
    EXPECT_EQ(keys, (std::vector<int>{0, 30})) << "a key frame a second, at 30 fps";
    // A byte search for the fragments' boxes: their type, which QuickTime Animation's runs of
    // pixels are most unlikely to spell, more often than there are key frames.
    const std::string bytes = ReadFile(file);
    int fragments = 0;
    for (size_t at = 0; (at = bytes.find("moof", at)) != std::string::npos; ++at) ++fragments;
    EXPECT_GT(fragments, 2);
    EXPECT_EQ(DecodeErrors(file), "");
}

}  // namespace
}  // namespace Quolin::Test
