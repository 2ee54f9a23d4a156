// The send queue: bounded in media time and bytes, it drops whole GOPs from its front and
// always hands out a stream that starts at a key frame after a drop.

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "platform/media/SendQueue.h"

namespace Quolin::Test {
namespace {

using Proc::SendQueue;

constexpr long long FRAME = 33333;  // us
constexpr int GOP = 30;

// A video packet of size bytes at picture index, a key frame every GOP pictures.
void PushPicture(SendQueue& queue, int index, int size = 1000)
{
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, size);
    SendQueue::Info info{1, true, index % GOP == 0, index * FRAME, FRAME};
    queue.Push(*packet, info);
    av_packet_free(&packet);
}

void PushSound(SendQueue& queue, long long time)
{
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, 100);
    queue.Push(*packet, {0, false, false, time, 21333});
    av_packet_free(&packet);
}

// The pictures the queue hands out, by their time (us), and their key flags.
std::vector<SendQueue::Info> Drain(SendQueue& queue)
{
    std::vector<SendQueue::Info> out;
    SendQueue::Entry entry;
    while (queue.Pop(entry)) {
        out.push_back(entry.info);
        av_packet_free(&entry.packet);
    }
    return out;
}

TEST(SendQueue, WithinItsBoundKeepsEveryPacketInOrder)
{
    SendQueue queue({2000000, 1 << 20}, true);
    for (int i = 0; i < 45; ++i) {
        PushPicture(queue, i);
        PushSound(queue, i * FRAME);
    }
    EXPECT_EQ(queue.Dropped(), 0);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 90u);
    EXPECT_EQ(out.front().time, 0);
    EXPECT_EQ(out.back().time, 44 * FRAME);
    EXPECT_EQ(queue.Bytes(), 0u);
}

// Four seconds into a queue of two: the oldest GOPs go whole, sound and all, and what is left
// starts at a key frame, holds at most the bound, and is the newest stretch.
TEST(SendQueue, OverItsDurationDropsTheOldestWholeGops)
{
    SendQueue queue({2000000, 64 << 20}, true);
    for (int i = 0; i < 4 * GOP; ++i) {
        PushPicture(queue, i);
        PushSound(queue, i * FRAME);
        EXPECT_LE(queue.Duration(), 2000000 + FRAME);
    }
    const auto out = Drain(queue);
    ASSERT_FALSE(out.empty());
    const auto first = std::find_if(out.begin(), out.end(), [](const auto& info) { return info.video; });
    ASSERT_NE(first, out.end());
    EXPECT_TRUE(first->key) << "a GOP's start";
    EXPECT_EQ(out.front().time, first->time) << "no sound from before it";
    EXPECT_EQ(out.back().time, (4 * GOP - 1) * FRAME) << "the newest kept";
    long long kept = 0;
    for (const auto& info : out) kept += info.video ? info.duration : 0;
    EXPECT_EQ(queue.Dropped() + kept, 4 * GOP * FRAME) << "every picture kept or counted dropped";
    EXPECT_EQ(queue.Dropped() % (GOP * FRAME), 0) << "whole GOPs";
}

// A GOP bigger than the byte bound goes whole, and so does the rest of it as it comes: the
// next picture out is the next key frame. The bytes never pass the bound.
TEST(SendQueue, AGopOverTheByteBoundGoesWithTheRestOfIt)
{
    SendQueue queue({10000000, 10000}, true);
    for (int i = 0; i < 2 * GOP; ++i) {
        PushPicture(queue, i, 1000);
        EXPECT_LE(queue.Bytes(), 10000u);
    }
    EXPECT_LE(queue.PeakBytes(), 10000u);
    PushPicture(queue, 2 * GOP, 100);
    const auto out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.front().key);
    EXPECT_EQ(out.front().time, 2 * GOP * FRAME);
    EXPECT_EQ(queue.Dropped(), 2 * GOP * FRAME);
}

// Where a connection begins: the rest of a GOP begun before is dropped; with none queued,
// what comes waits for the next key frame.
TEST(SendQueue, ANewConnectionStartsAtAKeyFrame)
{
    SendQueue queue({10000000, 1 << 20}, true);
    for (int i = 10; i < 40; ++i) PushPicture(queue, i);
    queue.DropToKeyFrame();
    auto out = Drain(queue);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front().time, 30 * FRAME);
    EXPECT_TRUE(out.front().key);

    queue.DropToKeyFrame();  // empty: wait for a key frame
    PushPicture(queue, 41);
    PushSound(queue, 41 * FRAME);
    PushPicture(queue, 60);
    out = Drain(queue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().time, 60 * FRAME);
}

// Sound alone: every packet is where a stream may start; the oldest go first.
TEST(SendQueue, WithoutVideoDropsTheOldestSound)
{
    SendQueue queue({1000000, 1 << 20}, false);
    for (int i = 0; i < 200; ++i) PushSound(queue, i * 21333);
    EXPECT_LE(queue.Duration(), 1000000);
    const auto out = Drain(queue);
    EXPECT_EQ(out.back().time, 199 * 21333);
    EXPECT_EQ(queue.Dropped() + static_cast<long long>(out.size()) * 21333, 200 * 21333);
}

}  // namespace
}  // namespace Quolin::Test
