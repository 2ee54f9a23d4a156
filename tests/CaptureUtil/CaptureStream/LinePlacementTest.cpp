// What a producer's frames become on the line, frame by frame: given the times their stamps
// put them at, what goes out (as it is, moved, cut, stretched, silence before it) and what is
// dropped. One table per kind; each case is the stamps of a producer.
#include "CaptureUtil/CaptureStream/CaptureStreamBase/LinePlacement.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"

namespace Quolin::Grabix {
namespace {

using Proc::IDataAudio;
using Proc::IDataVideo;

constexpr Proc::SampleInfo SOUND{48000, 1, Proc::SampleFmt::S16};
constexpr long long HOLE_LIMIT = 4'000'000;

// One step of a producer: a frame at time on the line (sound: samples many; pictures: lasting
// length), or with filled set, the read time-out's fillers going out up to time. With repeat,
// that many frames, each step after the last.
struct In {
    long long time;
    long long length = 480;
    bool afterLoss = false;
    bool filled = false;
    int repeat = 1;
    long long step = 10000;
};

constexpr In Filled(long long until) { return In{until, 0, false, true}; }
constexpr In Lost(long long time) { return In{time, 480, true}; }
// count sounds of 10 ms from time on, each stamped 10 ms after the last.
constexpr In Sounds(long long time, int count) { return In{time, 480, false, false, count}; }

// One frame out: where, how long (sound: samples; pictures: us), and which frame it came from
// (-1: silence filling a hole). With repeat, that many, each step after the last and from the
// next frame.
struct Out {
    long long time;
    long long length;
    int from;
    int repeat = 1;
    long long step = 10000;
};

struct Case {
    const char* name;
    std::vector<In> in;
    std::vector<Out> out;
    std::vector<int> dropped;  // steps of which nothing went out
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<int> Numbers(int first, int last)
{
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// Runs the steps through a placement and gives what came out, and what it dropped.
template <class D>
std::pair<std::vector<Out>, std::vector<int>> Place(const std::vector<In>& steps)
{
    boost::intrusive_ptr<typename FillerFrames<D>::Format> format;
    if constexpr (std::is_same_v<D, IDataAudio>) {
        format = Proc::IFormatCodecAudio::Create(SOUND);
    } else {
        format = Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, Proc::FrameInfo{16, 16}, Core::Rational(30));
    }
    FillerFrames<D> fillers(format);
    LinePlacement<D> placement(fillers, HOLE_LIMIT);
    std::vector<Out> out;
    std::vector<int> dropped;
    long long end = 0;
    auto put = [&](const boost::intrusive_ptr<D>& frame) {
        long long length = frame->GetDuration();
        if constexpr (std::is_same_v<D, IDataAudio>) {
            length = frame->GetSampleCount();
            if (!out.empty()) {
                EXPECT_EQ(frame->GetTime(), end) << "sound goes on where the last ended, silence or not";
            }
        }
        const int from = frame->IsFiller() ? -1 : static_cast<int>(frame->GetAVFrame()->pts);
        out.push_back(Out{frame->GetTime(), length, from});
        end = frame->GetTime() + frame->GetDuration();
    };
    auto drain = [&] {
        while (auto frame = placement.Next()) put(frame);
        EXPECT_EQ(placement.Position(), end) << "the line goes on where the last out ends";
    };
    int number = 0;  // of the frames
    for (const In& step : steps) {
        if (step.filled) {
            placement.Filled(step.time);
            end = step.time;
            continue;
        }
        for (int k = 0; k < step.repeat; ++k, ++number) {
            boost::intrusive_ptr<D> frame;
            if constexpr (std::is_same_v<D, IDataAudio>) {
                frame = Proc::DataAudioFF::CreateBySampleCount(SOUND, static_cast<int>(step.length));
            } else {
                frame = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Proc::FrameInfo{16, 16}, nullptr);
                frame->SetDuration(step.length);
            }
            const_cast<AVFrame*>(frame->GetAVFrame())->pts = number;
            frame->SetTime(step.time + k * step.step);
            // As the stream does: what goes before the frame, while the frame waits.
            while (auto before = placement.Before(*frame, step.afterLoss)) put(before);
            if (placement.Take(frame, step.afterLoss)) dropped.push_back(number);
            drain();
        }
    }
    return {out, dropped};
}

void Check(const Case& c, const std::pair<std::vector<Out>, std::vector<int>>& placed)
{
    const auto& [out, dropped] = placed;
    std::vector<Out> expected;
    for (const Out& o : c.out) {
        for (int k = 0; k < o.repeat; ++k) expected.push_back(Out{o.time + k * o.step, o.length, o.from < 0 ? -1 : o.from + k});
    }
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("frame out #" + std::to_string(i));
        EXPECT_EQ(out[i].time, expected[i].time);
        EXPECT_EQ(out[i].length, expected[i].length);
        EXPECT_EQ(out[i].from, expected[i].from);
    }
    EXPECT_EQ(dropped, c.dropped);
}

class SoundPlacement : public ::testing::TestWithParam<Case> {};

TEST_P(SoundPlacement, FollowsTheRules) { Check(GetParam(), Place<IDataAudio>(GetParam().in)); }

constexpr long long THRESHOLD = LinePlacement<IDataAudio>::ALIGNMENT_THRESHOLD;
constexpr long long WAIT = LinePlacement<IDataAudio>::DISCONT_WAIT;

// 480 samples last 10 ms; 48 samples a millisecond.
const Case SOUND_CASES[] = {
    {"FollowingExactly", {Sounds(1000, 3)}, {{1000, 480, 0, 3}}, {}},
    // Stamps anywhere within the threshold of the count: every sample once, in order.
    {"JitterWithinTheThreshold",
     {{0}, {10000 + 8000}, {20000 - 8000}, {30000 + THRESHOLD - 1}, {40000 - THRESHOLD + 1}},
     {{0, 480, 0, 5}},
     {}},
    // Off by more for a while, then back: no jump.
    {"AShortLapseIsForgotten",
     {{0}, Sounds(10000 + 100000, 10), Sounds(110000, 3), Sounds(140000 + 100000, 10)},
     {{0, 480, 0, 24}},
     {}},
    // Off by 100 ms all along: believed once it has lasted the wait, silence then.
    {"AJumpBelowTheWaitOnceItLasts",
     {{0}, Sounds(10000 + 100000, 52)},
     {{0, 480, 0, 51}, {10000 + WAIT, 4800, -1}, {10000 + WAIT + 100000, 480, 51, 2}},
     {}},
    {"AJumpOfTheWaitAtOnce",
     {{0}, Sounds(10000 + WAIT, 2)},
     {{0, 480, 0}, {10000, static_cast<long long>(WAIT * 48 / 1000), -1}, {10000 + WAIT, 480, 1, 2}},
     {}},
    // Stamped back by the wait and more: what is covered already is dropped, the first that
    // reaches over the position is cut there, and the sound counts on from it.
    {"BackByTheWait",
     {{WAIT + 50000}, Sounds(45000, 53)},
     {{WAIT + 50000, 480, 0}, {WAIT + 60000, 240, 52}, {WAIT + 65000, 480, 53}},
     Numbers(1, 51)},
    {"TheFirstReachingOverTheStart", {{-2500}, {7500}}, {{0, 360, 0}, {7500, 480, 1}}, {}},
    // The stream's full queue lost sound just before: believed, however short the hole.
    {"AfterALossAtItsStamp", {{0}, Lost(30000)}, {{0, 480, 0}, {10000, 960, -1}, {30000, 480, 1}}, {}},
    // The silence lasts up to the sound to the microsecond, however its samples round.
    {"AfterALossOfPartsOfASample", {{0}, Lost(11010)}, {{0, 480, 0}, {10000, 48, -1}, {11010, 480, 1}}, {}},
    {"AHoleLongerThanTheLimitInParts",
     {{0}, Lost(10000 + HOLE_LIMIT + 5000)},
     {{0, 480, 0}, {10000, 192000, -1}, {10000 + HOLE_LIMIT, 240, -1}, {10000 + HOLE_LIMIT + 5000, 480, 1}},
     {}},
    // The source was silent: fillers went out up to 50 ms. What they cover is cut, or dropped.
    {"AfterFillersCutToThePosition", {{0}, Filled(50000), {35000}, {45000}}, {{0, 480, 0}, {50000, 240, 2}}, {1}},
    {"AfterFillersASilenceUpToIt", {Filled(50000), {55000}}, {{50000, 240, -1}, {55000, 480, 0}}, {}},
};

INSTANTIATE_TEST_SUITE_P(LinePlacement, SoundPlacement, ::testing::ValuesIn(SOUND_CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

class PicturePlacement : public ::testing::TestWithParam<Case> {};

TEST_P(PicturePlacement, FollowsTheRules) { Check(GetParam(), Place<IDataVideo>(GetParam().in)); }

const Case PICTURE_CASES[] = {
    {"OnTheGrid", {{0, 33333, false, false, 3, 33333}}, {{0, 33333, 0, 3, 33333}}, {}},
    // Each keeps its place at its time, also where it begins before the last one's nominal end.
    {"Jittering",
     {{0, 33333}, {33333 + 5000, 33333}, {66666 - 5000, 33333}, {100000, 33333}},
     {{0, 33333, 0}, {38333, 33333, 1}, {61666, 33333, 2}, {100000, 33333, 3}},
     {}},
    {"FromAFasterCamera", {{0, 33333, false, false, 5, 32000}}, {{0, 33333, 0, 5, 32000}}, {}},
    {"TimesThatDoNotRise", {{0, 33333}, {33333, 33333}, {33333, 33333}, {20000, 33333}}, {{0, 33333, 0}, {33333, 33333, 1}}, {2, 3}},
    // A player shows the picture before a hole until the next one.
    {"AfterAHoleAtItsTime", {{0, 33333}, {100000, 33333}}, {{0, 33333, 0}, {100000, 33333, 1}}, {}},
    // At the start, only rounding may put a picture before it.
    {"TheFirstJustBeforeTheStart", {{-50, 33333}}, {{0, 33283, 0}}, {}},
    {"TheFirstBeforeTheStart", {{-5000, 33333}, {28333, 33333}}, {{28333, 33333, 1}}, {0}},
    // After fillers up to 5 s: covered ones are dropped; one rounding put just before is moved.
    {"AfterFillers",
     {Filled(5'000'000), {4'900'000, 33333}, {4'990'000, 33333}, {4'999'998, 33333}, {5'033'331, 33333}},
     {{5'000'000, 33331, 2}, {5'033'331, 33333, 3}},
     {0, 1}},
};

INSTANTIATE_TEST_SUITE_P(LinePlacement, PicturePlacement, ::testing::ValuesIn(PICTURE_CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A microphone 1000 ppm fast, stamped as its pieces arrive (8 ms of jitter), for an hour: its
// sound goes out without a hole or a cut, in step with the line within a few milliseconds all
// along, its length the line's within a frame of video. (At 8 kHz, to be quick.)
TEST(DriftingSound, StaysWithTheLineForAnHour)
{
    constexpr Proc::SampleInfo INFO{8000, 1, Proc::SampleFmt::S16};
    constexpr int PIECE = 160;  // 20 ms
    constexpr double DEVICE_RATE = 8000 * 1.001;
    constexpr long long HOUR = 3'600'000'000;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> jitter(-8000, 8000);
    auto format = Proc::IFormatCodecAudio::Create(INFO);
    FillerFrames<IDataAudio> fillers(format);
    LinePlacement<IDataAudio> placement(fillers, HOLE_LIMIT);
    auto piece = Proc::DataAudioFF::CreateBySampleCount(INFO, PIECE);
    piece->Clear();

    long long end = 0, samples = 0, worst = 0;
    for (long long in = 0;; in += PIECE) {
        const long long taken = std::llround(static_cast<double>(in) / DEVICE_RATE * 1e6);
        if (taken > HOUR) break;
        boost::intrusive_ptr<IDataAudio> sound = piece->Clone(false);
        sound->SetTime(taken + jitter(random));
        ASSERT_FALSE(placement.Before(*sound, false)) << "at " << taken;
        ASSERT_FALSE(placement.Take(sound, false)) << "at " << taken;
        while (auto out = placement.Next()) {
            ASSERT_FALSE(out->IsFiller()) << "at " << taken;
            if (samples > 0) {
                ASSERT_EQ(out->GetTime(), end) << "at " << taken;
            }
            end = out->GetTime() + out->GetDuration();
            samples += out->GetSampleCount();
        }
        // Where the sound given out ends, against the line's time of the end of what came in
        // (the resampler holds back a millisecond or two).
        const long long cameIn = std::llround(static_cast<double>(in + PIECE) / DEVICE_RATE * 1e6);
        if (taken > 60'000'000) worst = std::max(worst, std::llabs(end - cameIn));
    }
    EXPECT_LT(worst, 8000 + 6000) << "the first stamp's jitter and a few milliseconds";
    EXPECT_NEAR(static_cast<double>(samples), 3600.0 * 8000, 8000 / 30.0) << "the line's length within a frame";
}

}  // namespace
}  // namespace Quolin::Grabix
