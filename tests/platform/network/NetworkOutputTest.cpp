// The network output beside a file, against real servers on loopback: an SRT receiver (FFmpeg's
// tool, as listener and as caller), nginx's RTMP module, and a server that takes the call and
// then never answers. Streams are checked by decoding what the servers received.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/media/NetworkOutput.h"
#include "tests/platform/encoding/EncodingHelpers.h"
#include "tests/support/StreamServers.h"

namespace Quolin::Test {
namespace {

using Proc::NetworkState;

constexpr int FRAMES = 90;  // three seconds at 30 fps

Proc::ICodecFactory& Codecs() { return *Proc::CoreManager::Instance().GetCodecFactory(); }

// The states an output went through, in order.
class StateRecorder : public Proc::INetworkOutputEvents {
public:
    void OnStateChanged(NetworkState state, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        changed.notify_all();
    }
    bool WaitFor(NetworkState state, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout,
                                [&] { return std::find(states.begin(), states.end(), state) != states.end(); });
    }
    std::vector<NetworkState> States()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NetworkState> states;
};

// Two seconds of a tone and a moving picture, as a capture gives them (in real time), into a
// Matroska file at path and to output.
boost::intrusive_ptr<Proc::IStreamProcessor> StartRecording(const std::string& path,
                                                            const boost::intrusive_ptr<Proc::INetworkOutput>& output,
                                                            EventRecorder& events, int frames = FRAMES)
{
    auto tone = ToneStream::Create({{48000, 2, Proc::SampleFmt::S16}, 1024, 48000LL * frames / 30, true});
    auto pattern = PatternStream::Create({Proc::PixFmt::YUV420P, {320, 240}, {30, 1}, frames, true});
    Core::Property video = VideoSettings(Proc::CODEC_ID_H264);
    video.SetChild(Proc::IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, 30LL);
    auto processor = Proc::CreateStreamProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC)),
                                                  Codecs().CreateVideoEncoder(pattern, video)},
                                                 MakeMuxer(Proc::FORMAT_MATROSKA, path), {output});
    processor->SetEvents(&events);
    processor->Start();
    return processor;
}

long long VideoFrames(const std::string& file)
{
    const auto video = Probe(file).Stream("video");
    return video.count("nb_read_frames") ? std::stoll(video.at("nb_read_frames")) : 0;
}

struct ServerCase {
    const char* name;
    enum { SrtListeningReceiver, SrtCallingReceiver, Rtmp } server;
};

class NetworkOutputStreams : public ::testing::TestWithParam<ServerCase> {};

// What the server received decodes clean and holds the file's pictures and sound; the output
// was live once, dropped nothing, and says what it sent.
TEST_P(NetworkOutputStreams, WhatTheFileHoldsToTheServer)
{
    TempDir dir;
    const int port = FreePort(GetParam().server == ServerCase::Rtmp ? SOCK_STREAM : SOCK_DGRAM);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<SrtReceiver> receiver;
    std::unique_ptr<RtmpServer> rtmp;
    std::string url, received = dir.File("received.ts");
    switch (GetParam().server) {
    case ServerCase::SrtListeningReceiver:
        receiver = std::make_unique<SrtReceiver>("srt://" + where + "?mode=listener", received);
        url = "srt://" + where;
        break;
    case ServerCase::SrtCallingReceiver:
        url = "srt://" + where + "?mode=listener";
        break;
    case ServerCase::Rtmp:
        rtmp = std::make_unique<RtmpServer>(dir.File("rtmp"), port);
        if (!rtmp->Running()) GTEST_SKIP() << rtmp->Problem();
        url = rtmp->Url("k3y");
        break;
    }
    StateRecorder states;
    auto output = Proc::NetworkOutput::Create(url, &states);
    EventRecorder events;
    auto processor = StartRecording(dir.File("take.mkv"), output, events);
    if (GetParam().server == ServerCase::SrtCallingReceiver) {
        // It calls until the listener is up, once the encoders are open: slow on a loaded machine.
        receiver = std::make_unique<SrtReceiver>("srt://" + where + "?mode=caller&connect_timeout=20000", received);
    }
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    output->Close();
    if (receiver) {
        EXPECT_TRUE(receiver->WaitForEnd(std::chrono::seconds(20))) << receiver->Err();
    }
    if (rtmp) {
        const auto recordings = rtmp->Recordings();
        rtmp.reset();  // what it recorded is complete once it has stopped
        ASSERT_EQ(recordings.size(), 1u);
        received = recordings.front();
    }

    const Proc::NetworkFigures figures = output->GetFigures();
    EXPECT_EQ(figures.state, NetworkState::Ended);
    EXPECT_EQ(figures.connections, 1);
    EXPECT_EQ(figures.droppedSlow + figures.droppedOffline, 0);
    EXPECT_NEAR(static_cast<double>(figures.sent), FRAMES * 1e6 / 30, 34000);
    EXPECT_GT(figures.bytesSent, 0);
    EXPECT_EQ(states.States().front(), NetworkState::Live);
    EXPECT_EQ(states.States().back(), NetworkState::Ended);

    EXPECT_EQ(DecodeErrors(received), "") << (receiver ? receiver->Err() : "");
    const ProbeResult probe = Probe(received);
    EXPECT_EQ(probe.Stream("video").at("codec_name"), "h264");
    EXPECT_EQ(probe.Stream("audio").at("codec_name"), "aac");
    EXPECT_NEAR(VideoFrames(received), VideoFrames(dir.File("take.mkv")), 1)
        << RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv " + Quote(received) + " | sed -n '1p;$p'");
    EXPECT_EQ(VideoFrames(dir.File("take.mkv")), FRAMES);
}

INSTANTIATE_TEST_SUITE_P(NetworkOutput, NetworkOutputStreams,
                         ::testing::Values(ServerCase{"SrtListeningReceiver", ServerCase::SrtListeningReceiver},
                                           ServerCase{"SrtCallingReceiver", ServerCase::SrtCallingReceiver},
                                           ServerCase{"Rtmp", ServerCase::Rtmp}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// A server that takes the call and never answers: the output never gets live, the file gets
// every picture all the same, the queue stays within its bound while it drops what it cannot
// send, and the end comes at once.
TEST(NetworkOutput, AServerThatNeverAnswersCostsTheFileNothing)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live/k3y";

    TempDir dir;
    StateRecorder states;
    auto output = Proc::NetworkOutput::Create(url, &states);
    EventRecorder events;
    auto processor = StartRecording(dir.File("take.mkv"), output, events, 90);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    output->Close();  // a connection under way is given up at once
    close(listener);

    EXPECT_EQ(VideoFrames(dir.File("take.mkv")), 90);
    const Proc::NetworkFigures figures = output->GetFigures();
    EXPECT_EQ(figures.connections, 0);
    EXPECT_EQ(figures.sent, 0);
    EXPECT_GE(figures.droppedOffline, 1000000) << "three seconds into a queue of two";
    EXPECT_LE(figures.peakQueuedBytes, Proc::INetworkOutput::MAX_QUEUED_BYTES);
    EXPECT_EQ(figures.state, NetworkState::Ended);
    for (NetworkState state : states.States()) EXPECT_NE(state, NetworkState::Live);
}

}  // namespace
}  // namespace Quolin::Test
