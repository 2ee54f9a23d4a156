// PulseCapture's ring: what the reader has not taken yet, and the count of samples before
// the next one it takes, which its time is read off, also when the reader falls behind.
#include "backend/SampleRing.h"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace Quolin::Backend {
namespace {

constexpr std::size_t SAMPLE = 4;  // stereo s16
constexpr std::size_t RING = 100;  // samples

// count samples numbered from first on (each sample's bytes hold its number).
std::vector<uint32_t> Numbered(uint32_t first, std::size_t count)
{
    std::vector<uint32_t> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

std::vector<uint32_t> TakeAll(SampleRing& ring)
{
    std::vector<uint32_t> samples(ring.Fill() / SAMPLE);
    EXPECT_EQ(ring.Take(samples.data(), samples.size() * SAMPLE), samples.size() * SAMPLE);
    return samples;
}

TEST(SampleRing, HandsOutWhatCameInOrderAcrossItsEnd)
{
    SampleRing ring(RING * SAMPLE, SAMPLE);
    const auto first = Numbered(0, 70);
    EXPECT_EQ(ring.Append(first.data(), first.size() * SAMPLE), 0);
    std::vector<uint32_t> taken(50);
    ring.Take(taken.data(), taken.size() * SAMPLE);
    EXPECT_EQ(taken, Numbered(0, 50));
    const auto second = Numbered(70, 60);  // goes round the end
    EXPECT_EQ(ring.Append(second.data(), second.size() * SAMPLE + 3), 0) << "a partial sample is left out";
    EXPECT_EQ(TakeAll(ring), Numbered(50, 80));
    EXPECT_EQ(ring.Written(), 130);
    EXPECT_EQ(ring.Taken(), 130);
}

// The reader fell behind: the oldest sound makes room, and what it loses counts as taken, so
// that the next sample's number is still the server's.
TEST(SampleRing, CountsWhatTheOldestLosesAsTaken)
{
    SampleRing ring(RING * SAMPLE, SAMPLE);
    const auto first = Numbered(0, 80);
    ring.Append(first.data(), first.size() * SAMPLE);
    const auto second = Numbered(80, 50);
    EXPECT_EQ(ring.Append(second.data(), second.size() * SAMPLE), 30);
    EXPECT_EQ(ring.Taken(), 30);
    EXPECT_EQ(TakeAll(ring), Numbered(30, 100));
}

// A piece longer than the whole ring: its last ring's worth stays, the rest and all that was
// waiting are lost, and the ring never holds more than it can.
TEST(SampleRing, KeepsTheLastRingsWorthOfAPieceLongerThanIt)
{
    SampleRing ring(RING * SAMPLE, SAMPLE);
    const auto first = Numbered(0, 40);
    ring.Append(first.data(), first.size() * SAMPLE);
    const auto longer = Numbered(40, 250);
    EXPECT_EQ(ring.Append(longer.data(), longer.size() * SAMPLE), 40 + 150);
    EXPECT_EQ(ring.Fill(), RING * SAMPLE);
    EXPECT_EQ(ring.Taken(), 190);
    EXPECT_EQ(TakeAll(ring), Numbered(190, 100));
    EXPECT_EQ(ring.Append(nullptr, 3 * RING * SAMPLE), 2 * RING) << "a long hole, as silence";
    EXPECT_EQ(ring.Fill(), RING * SAMPLE);
    EXPECT_EQ(TakeAll(ring), std::vector<uint32_t>(RING, 0));
    EXPECT_EQ(ring.Written(), ring.Taken());
}

}  // namespace
}  // namespace Quolin::Backend
