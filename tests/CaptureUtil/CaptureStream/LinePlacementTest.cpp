// What a producer's frames become on the line, frame by frame: given the times their stamps
// put them at, what goes out (as it is, moved, cut, stretched, silence before it) and what is
// dropped. One table per kind; each case is the stamps of a producer.
#include "CaptureUtil/CaptureStream/CaptureStreamBase/LinePlacement.h"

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
// length), or with filled set, the read time-out's fillers going out up to time.
struct In {
    long long time;
    long long length = 480;
    bool afterLoss = false;
    bool filled = false;
};

constexpr In Filled(long long until) { return In{until, 0, false, true}; }

// One frame out: where, how long (sound: samples; pictures: us), and which step it came from
// (-1: silence filling a hole).
struct Out {
    long long time;
    long long length;
    int from;
};

struct Case {
    const char* name;
    std::vector<In> in;
    std::vector<Out> out;
    std::vector<int> dropped;  // steps of which nothing went out
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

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
    auto drain = [&] {
        while (auto frame = placement.Next()) {
            const long long length = [&] {
                if constexpr (std::is_same_v<D, IDataAudio>) {
                    return static_cast<long long>(frame->GetSampleCount());
                } else {
                    return frame->GetDuration();
                }
            }();
            const int from = frame->IsFiller() ? -1 : static_cast<int>(frame->GetAVFrame()->pts);
            out.push_back(Out{frame->GetTime(), length, from});
            end = frame->GetTime() + frame->GetDuration();
        }
        EXPECT_EQ(placement.Position(), end) << "the line goes on where the last out ends";
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const In& step = steps[i];
        if (step.filled) {
            placement.Filled(step.time);
            end = step.time;
            continue;
        }
        boost::intrusive_ptr<D> frame;
        if constexpr (std::is_same_v<D, IDataAudio>) {
            frame = Proc::DataAudioFF::CreateBySampleCount(SOUND, static_cast<int>(step.length));
        } else {
            frame = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Proc::FrameInfo{16, 16}, nullptr);
            frame->SetDuration(step.length);
        }
        const_cast<AVFrame*>(frame->GetAVFrame())->pts = static_cast<int64_t>(i);
        frame->SetTime(step.time);
        if (!placement.Take(frame, step.afterLoss)) dropped.push_back(static_cast<int>(i));
        drain();
    }
    return {out, dropped};
}

void Check(const Case& c, const std::pair<std::vector<Out>, std::vector<int>>& placed)
{
    const auto& [out, dropped] = placed;
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("frame out #" + std::to_string(i));
        EXPECT_EQ(out[i].time, c.out[i].time);
        EXPECT_EQ(out[i].length, c.out[i].length);
        EXPECT_EQ(out[i].from, c.out[i].from);
    }
    EXPECT_EQ(dropped, c.dropped);
}

class SoundPlacement : public ::testing::TestWithParam<Case> {};

TEST_P(SoundPlacement, FollowsTheRules) { Check(GetParam(), Place<IDataAudio>(GetParam().in)); }

// 480 samples last 10 ms; 48 samples a millisecond.
const Case SOUND_CASES[] = {
    {"FollowingExactly", {{1000}, {11000}, {21000}}, {{1000, 480, 0}, {11000, 480, 1}, {21000, 480, 2}}, {}},
    {"TheFirstReachingOverTheStart", {{-2500}, {7500}}, {{0, 360, 0}, {7500, 480, 1}}, {}},
    {"AfterAHole", {{0}, {30000}}, {{0, 480, 0}, {10000, 960, -1}, {30000, 480, 1}}, {}},
    {"AHoleLongerThanTheLimitInParts",
     {{0}, {10000 + HOLE_LIMIT + 5000}},
     {{0, 480, 0}, {10000, 192000, -1}, {10000 + HOLE_LIMIT, 240, -1}, {10000 + HOLE_LIMIT + 5000, 480, 1}},
     {}},
    // The source was silent: fillers went out up to 50 ms. What they cover is cut, or dropped.
    {"AfterFillersCutToThePosition", {{0}, Filled(50000), {35000}, {45000}}, {{0, 480, 0}, {50000, 240, 3}}, {2}},
    {"AfterFillersASilenceUpToIt", {Filled(50000), {55000}}, {{50000, 240, -1}, {55000, 480, 1}}, {}},
};

INSTANTIATE_TEST_SUITE_P(LinePlacement, SoundPlacement, ::testing::ValuesIn(SOUND_CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

class PicturePlacement : public ::testing::TestWithParam<Case> {};

TEST_P(PicturePlacement, FollowsTheRules) { Check(GetParam(), Place<IDataVideo>(GetParam().in)); }

const Case PICTURE_CASES[] = {
    {"OnTheGrid",
     {{0, 33333}, {33333, 33333}, {66666, 33333}},
     {{0, 33333, 0}, {33333, 33333, 1}, {66666, 33333, 2}},
     {}},
    // A player shows the picture before a hole until the next one.
    {"AfterAHoleAtItsTime", {{0, 33333}, {100000, 33333}}, {{0, 33333, 0}, {100000, 33333, 1}}, {}},
    // After fillers up to 5 s: covered ones are dropped; one rounding put just before is moved.
    {"AfterFillers",
     {Filled(5'000'000), {4'900'000, 33333}, {4'990'000, 33333}, {4'999'998, 33333}, {5'033'331, 33333}},
     {{5'000'000, 33331, 3}, {5'033'331, 33333, 4}},
     {1, 2}},
};

INSTANTIATE_TEST_SUITE_P(LinePlacement, PicturePlacement, ::testing::ValuesIn(PICTURE_CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace Quolin::Grabix
