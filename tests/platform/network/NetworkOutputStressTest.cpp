// The network output's threads under load: the processor's writing thread pushing packets as
// fast as it can, another thread reading the figures, the sending thread trying to connect to
// nobody, and Close from a third. Run under ThreadSanitizer too.

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/NetworkOutput.h"
#include "tests/support/StreamServers.h"

namespace Quolin::Test {
namespace {

TEST(NetworkOutputStress, PacketsFiguresAndCloseFromThreadsOfTheirOwn)
{
    AVCodecParameters* video = avcodec_parameters_alloc();
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = 320;
    video->height = 240;
    for (int round = 0; round < 3; ++round) {
        // Nobody listens there: the output retries while the packets come.
        auto output = Proc::NetworkOutput::Create("srt://127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM)), nullptr);
        output->Begin({{video, {1, 90000}}});
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                const Proc::NetworkFigures figures = output->GetFigures();
                EXPECT_LE(figures.queuedBytes, Proc::INetworkOutput::MAX_QUEUED_BYTES);
                std::this_thread::yield();
            }
        });
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, 64 << 10);
        for (int i = 0; i < 3000; ++i) {
            packet->pts = packet->dts = i * 3000LL;
            packet->duration = 3000;
            packet->flags = i % 30 == 0 ? AV_PKT_FLAG_KEY : 0;
            output->WritePacket(*packet);
        }
        av_packet_free(&packet);
        std::thread closer([&] { output->Close(); });
        output->End();
        closer.join();
        done.store(true);
        reader.join();
        const Proc::NetworkFigures figures = output->GetFigures();
        EXPECT_EQ(figures.state, Proc::NetworkState::Ended);
        EXPECT_LE(figures.peakQueuedBytes, Proc::INetworkOutput::MAX_QUEUED_BYTES);
        EXPECT_EQ(figures.sent, 0);
        EXPECT_EQ(figures.droppedOffline, 3000LL * (3000LL * 1000000 / 90000)) << "what was not sent was dropped";
    }
    avcodec_parameters_free(&video);
}

}  // namespace
}  // namespace Quolin::Test
