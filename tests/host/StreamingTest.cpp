// capture-record streaming beside its files, end to end, on loopback: to an SRT receiver
// (FFmpeg's tool) and to nginx's RTMP module, each started by the test on a free port; a
// receiver that goes away and comes back; a link slower than the stream; a server that never
// answers; and no stream key anywhere in what capture-record prints or logs. What the servers
// received is checked by decoding it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/host/Sound.h"
#include "tests/support/StreamServers.h"

namespace Quolin::Test {
namespace {

constexpr double FRAME = 1.0 / 30;
constexpr int GOP = 30;  // a key frame a second at 30 fps

// The video packets of a file: time (s) and whether each is a key frame, in order.
struct Packet {
    double time;
    bool key;
};
std::vector<Packet> VideoPackets(const std::string& file)
{
    std::istringstream lines(RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " +
                                        Quote(file)));
    std::vector<Packet> packets;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.substr(0, comma) == "N/A") continue;
        packets.push_back({std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
    }
    return packets;
}

long long VideoFrames(const std::string& file)
{
    const Probe probe = Probe::Of(file);
    const Probe::Stream* video = probe.Find("video");
    return video ? video->frames : 0;
}

// A peak of the process's resident memory, in bytes (VmHWM); 0 when it cannot be read.
long long PeakMemory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

struct StreamCase {
    const char* name;
    enum Server { SrtCaller, SrtListener, Rtmp } server;
    std::vector<std::string> files;  // beside the stream, in the test's directory
};

class StreamsBeside : public ::testing::TestWithParam<StreamCase> {
protected:
    TempDir directory;
};

// What the receiver got decodes clean and holds the file's pictures (within a GOP: the first
// may wait for the connection) and its tone; the file is as without the stream; the summary
// names the stream, and stdout only the files.
TEST_P(StreamsBeside, TheFilesGetTheCaptureAndTheServerAStreamOfIt)
{
    const StreamCase& c = GetParam();
    const int port = FreePort(c.server == StreamCase::Rtmp ? SOCK_STREAM : SOCK_DGRAM);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    std::string url, received = directory.File("received.ts");
    std::unique_ptr<SrtReceiver> receiver;
    std::unique_ptr<RtmpServer> server;
    if (c.server == StreamCase::SrtCaller) {
        receiver = std::make_unique<SrtReceiver>("srt://" + where + "?mode=listener", received);
        url = "srt://" + where;
    } else if (c.server == StreamCase::SrtListener) {
        url = "srt://" + where + "?mode=listener";
    } else {
        server = std::make_unique<RtmpServer>(directory.File("rtmp"), port);
        if (!server->Running()) GTEST_SKIP() << server->Problem();
        url = server->Url("k3y");
    }
    std::vector<std::string> arguments = {"--duration", "5", "--size", "640x480", "--output", url};
    std::string listed;
    for (const std::string& file : c.files) {
        arguments.insert(arguments.end(), {"--output", directory.File(file)});
        listed += directory.File(file) + "\n";
    }
    ChildProcess recorder(Command(arguments));
    if (c.server == StreamCase::SrtListener) {
        // It calls until the listener is up, once the encoders are open: slow on a loaded machine.
        receiver = std::make_unique<SrtReceiver>("srt://" + where + "?mode=caller&connect_timeout=20000", received);
    }
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    EXPECT_EQ(recorder.Out(), listed);
    if (receiver) {
        EXPECT_TRUE(receiver->WaitForEnd(std::chrono::seconds(20))) << receiver->Err();
    }
    if (server) {
        const auto recordings = server->Recordings();
        server.reset();  // its recording is complete once it has stopped
        ASSERT_EQ(recordings.size(), 1u);
        received = recordings.front();
    }
    const std::vector<std::string> summary = LinesStartingWith(recorder.Err(), "capture-record: ");
    ASSERT_FALSE(summary.empty());
    EXPECT_NE(summary.back().find(" sent, 0.00 s dropped, "), std::string::npos) << recorder.Err();

    EXPECT_EQ(DecodeErrors(received), "");
    const std::vector<Packet> packets = VideoPackets(received);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key) << "it starts at a key frame";
    EXPECT_NEAR(static_cast<double>(packets.size()), 5 / FRAME, GOP);
    const std::vector<float> sound = DecodedSound(received);
    EXPECT_NEAR(static_cast<double>(sound.size()) / 2 / 48000, 5.0, 1.0);
    for (const std::string& file : c.files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(DecodeErrors(directory.File(file)), "");
        EXPECT_NEAR(static_cast<double>(VideoFrames(directory.File(file))), 5 / FRAME, 1);
        EXPECT_GT(BestMatch(DecodedSound(directory.File(file)), sound, 48000 / 20), 0.99) << "the same tone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, StreamsBeside,
    ::testing::Values(StreamCase{"SrtBesideAMatroskaFile", StreamCase::SrtCaller, {"take.mkv"}},
                      StreamCase{"SrtListeningWithoutAFile", StreamCase::SrtListener, {}},
                      StreamCase{"RtmpBesideAQuickTimeFile", StreamCase::Rtmp, {"take.mov"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

struct OutageCase {
    const char* name;
    bool rtmp;
    bool listener;  // capture-record listens, the receiver calls
    int signal;     // how the receiver goes: SIGKILL (it says nothing), SIGTERM (it hangs up)
};

class ReceiverOutage : public ::testing::TestWithParam<OutageCase> {};

// The receiver goes at 4 s and comes back at 7 s: the file loses nothing; the stream is said
// lost once and live again once, and the second reception starts at a key frame within 2 s
// of the receiver's return (it holds all but that much of the rest).
TEST_P(ReceiverOutage, TheStreamResumesAtAKeyFrameAndTheFileLosesNothing)
{
    const OutageCase& c = GetParam();
    TempDir directory;
    const int port = FreePort(c.rtmp ? SOCK_STREAM : SOCK_DGRAM);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<SrtReceiver> receiver;
    std::unique_ptr<RtmpServer> server;
    std::string url;
    if (c.rtmp) {
        server = std::make_unique<RtmpServer>(directory.File("rtmp1"), port);
        if (!server->Running()) GTEST_SKIP() << server->Problem();
        url = server->Url("k3y");
    } else if (!c.listener) {
        receiver = std::make_unique<SrtReceiver>("srt://" + where + "?mode=listener", directory.File("first.ts"));
        url = "srt://" + where;
    } else {
        url = "srt://" + where + "?mode=listener";
    }
    // The receiver's call, when capture-record listens: it calls until the listener is up.
    const std::string calling = "srt://" + where + "?mode=caller&connect_timeout=20000";
    const std::string file = directory.File("take.mkv");
    ChildProcess recorder(Command({"--duration", "10", "--size", "640x480", "--output", file, "--output", url}));
    if (c.listener) receiver = std::make_unique<SrtReceiver>(calling, directory.File("first.ts"));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 4 && err.find(" live ") != std::string::npos;
    })) << recorder.Err();
    if (c.rtmp) {
        server->Kill();
    } else {
        receiver->Stop(c.signal);
    }
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 7;
    })) << recorder.Err();
    const double back = ProgressSeconds(recorder.Err());
    std::string second = directory.File("second.ts");
    if (c.rtmp) {
        server = std::make_unique<RtmpServer>(directory.File("rtmp2"), port);
        ASSERT_TRUE(server->Running()) << server->Problem();
    } else {
        receiver = std::make_unique<SrtReceiver>(c.listener ? calling : "srt://" + where + "?mode=listener", second);
    }
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    if (c.rtmp) {
        const auto recordings = server->Recordings();
        server.reset();
        ASSERT_EQ(recordings.size(), 1u);
        second = recordings.front();
    } else {
        EXPECT_TRUE(receiver->WaitForEnd(std::chrono::seconds(20))) << receiver->Err();
    }

    EXPECT_EQ(DecodeErrors(file), "");
    EXPECT_NEAR(static_cast<double>(VideoFrames(file)), 10 / FRAME, 1) << "the file loses nothing";
    const std::string err = recorder.Err();
    const std::string label = c.rtmp ? "rtmp" : "srt";
    EXPECT_EQ(LinesStartingWith(err, "capture-record: " + label + ": ").size(), 2u) << err;
    EXPECT_NE(err.find(label + ": live again after "), std::string::npos) << err;

    EXPECT_EQ(DecodeErrors(second), "");
    const std::vector<Packet> packets = VideoPackets(second);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    EXPECT_GE(static_cast<double>(packets.size()) * FRAME, 10 - back - 2) << "resumed within 2 s of " << back << " s";
}

INSTANTIATE_TEST_SUITE_P(Streaming, ReceiverOutage,
                         ::testing::Values(OutageCase{"RtmpServerKilled", true, false, SIGKILL},
                                           OutageCase{"SrtReceiverHangsUp", false, false, SIGTERM},
                                           OutageCase{"SrtListenerListensAgain", false, true, SIGTERM}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

// A link that passes a tenth of the stream's bit rate for its first 8 s, then all: the file
// loses nothing; the stream drops whole GOPs (it goes on at a key frame), says so once the
// link keeps up again, in one line, and in its summary; and memory grows, from a second in to
// the end, by less than a queue without a bound makes it grow (about 8 MB here; with the
// bound, about 4 MB: the queue's two seconds and what the recording grows by anyway).
TEST(Streaming, ALinkTooSlowDropsGopsOfTheStreamAlone)
{
    TempDir directory;
    RtmpServer server(directory.File("rtmp"));
    if (!server.Running()) GTEST_SKIP() << server.Problem();
    ThrottledRelay relay(server.Port(), 100000, std::chrono::seconds(8));  // 0.8 Mbit/s, for about 12 Mbit/s
    const std::string file = directory.File("take.mkv");
    ChildProcess recorder(Command({"--duration", "12", "--output", file, "--output",
                                   "rtmp://127.0.0.1:" + std::to_string(relay.Port()) + "/live/k3y"}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 1;
    })) << recorder.Err();
    const long long early = PeakMemory(recorder.Pid());
    long long peak = early;
    while (!recorder.WaitForOutput([](const std::string& out, const std::string&) { return !out.empty(); },
                                   std::chrono::milliseconds(200))) {
        peak = std::max(peak, PeakMemory(recorder.Pid()));
    }
    const int status = recorder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Err();
    EXPECT_EQ(DecodeErrors(file), "");
    EXPECT_NEAR(static_cast<double>(VideoFrames(file)), 12 / FRAME, 1) << "the file loses nothing";
    const std::string err = recorder.Err();
    // A sanitizer's own bookkeeping grows with every allocation: no measure of the queue then.
    if (early > 0 && !CAPTURE_TEST_SANITIZED) {
        EXPECT_LT(peak - early, 6LL << 20) << "the send queue's bound";
    }
    const auto dropped = LinesStartingWith(err, "  dropped: ");
    ASSERT_EQ(dropped.size(), 1u) << err;
    EXPECT_EQ(dropped.front().find("  dropped: 0.00 s for a slow link"), std::string::npos) << err;
    const auto said = LinesStartingWith(err, "capture-record: rtmp: ");
    ASSERT_EQ(said.size(), 1u) << err;
    EXPECT_NE(said.front().find(" s dropped, link too slow"), std::string::npos) << err;
    const auto recordings = server.Recordings();
    ASSERT_FALSE(recordings.empty());
    const std::vector<Packet> packets = VideoPackets(recordings.front());
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
}

// Waits for calls and never answers them.
class SilentServer {
public:
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~SilentServer() { close(fd); }
    int fd = -1;
    int port = 0;
};

// A server that takes the call and never answers, with a stream key in the URL, and glog and
// FFmpeg as talkative as they get: Ctrl-C ends the recording as usual, the file is kept whole,
// the stream is said to have sent nothing (exit status 1), and the key shows nowhere: not on
// stderr, not in the process's command line.
TEST(Streaming, ASilentServerNeitherHoldsUpTheEndNorSeesTheKeyShown)
{
    TempDir directory;
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    const std::string key = "Sec7etStreamKey";
    const std::string file = directory.File("take.mkv");
    ChildProcess recorder(Command({"-v", "4000", "--duration", "30", "--size", "640x480", "--output", file,
                                   "--output", "rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live/" + key}));
    ASSERT_TRUE(recorder.WaitForOutput([](const std::string&, const std::string& err) {
        return ProgressSeconds(err) >= 2;
    })) << recorder.Err();
    std::ifstream cmdline("/proc/" + std::to_string(recorder.Pid()) + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments.find(key), std::string::npos);
    EXPECT_NE(arguments.find("/live/" + std::string(key.size(), '*')), std::string::npos);
    recorder.Signal(SIGINT);
    const int status = recorder.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << recorder.Err();
    EXPECT_EQ(recorder.Out(), file + "\n");
    EXPECT_EQ(DecodeErrors(file), "");
    const std::string err = recorder.Err();
    EXPECT_EQ(err.find(key), std::string::npos) << "the key is shown";
    EXPECT_NE(err.find("rtmp: nothing was sent to rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live/****"),
              std::string::npos)
        << err;
}

// A stream's URL is checked with the rest of the command line: nothing is recorded.
TEST(Streaming, WhatAStreamCannotCarryIsRefusedBeforeRecording)
{
    TempDir directory;
    const struct {
        std::vector<std::string> arguments;
        const char* said;
    } cases[] = {
        {{"--video-codec", "mjpeg", "--output", "@/take.mkv", "--output", "srt://127.0.0.1:9?passphrase=Hidden7777"},
         "--video-codec mjpeg cannot go to srt://127.0.0.1:9?passphrase=****"},
        {{"--output", "udp://127.0.0.1:9?key=Hidden7777"}, "udp://...: streams go over srt://"},
        {{"--output", "rtmp://127.0.0.1/Hidden7777-app-only?key=Hidden7777"}, "rtmp://127.0.0.1/Hidden7777-app-only"},
        {{"--output", "srt://127.0.0.1:9", "--output", "srt://127.0.0.1:9"}, "is given twice"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunProcess(Command(In(directory, c.arguments)));
        SCOPED_TRACE(c.said);
        EXPECT_EQ(result.ExitCode(), 2) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Hidden7777?"), std::string::npos);
        EXPECT_EQ(result.err.find("=Hidden7777"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

}  // namespace
}  // namespace Quolin::Test
