// A device whose clock runs off the line's: the control that finds the drift under the
// stamps' jitter, over simulated hours, and the corrector that stretches the sound by it.
#include "platform/media/DriftControl.h"
#include "platform/media/DriftCorrector.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"

namespace Quolin::Proc {
namespace {

struct Device {
    const char* name;
    double ppm;       // how much faster its clock runs than the line's
    long long jitter;  // its stamps lie up to this far off, either way (us)
};

void PrintTo(const Device& device, std::ostream* out) { *out << device.name; }

class DriftControlOverAnHour : public ::testing::TestWithParam<Device> {};

// The sound of the device, 1024 samples a piece at a nominal 48 kHz, placed by what the
// control answers; the stamps say when each piece began on the line. The sound stays with
// its stamps within a few milliseconds all the hour (one video frame is 33 ms), and only a
// device that drifts is stretched at all.
TEST_P(DriftControlOverAnHour, KeepsTheSoundWithItsStamps)
{
    const Device& device = GetParam();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(-static_cast<double>(device.jitter), static_cast<double>(device.jitter));
    constexpr double RATE = 48000;
    constexpr int PIECE = 1024;
    const double deviceRate = RATE * (1 + device.ppm * 1e-6);  // samples a second of the line's

    DriftControl control;
    double placed = 0;  // us on the line, where the next piece goes
    double lastStretch = 0;
    double worst = 0;            // how far the sound lay from the line, once the control took it up
    double largestStep = 0;      // of the stretch from one piece to the next
    const long long pieces = static_cast<long long>(3600 * RATE / PIECE);
    for (long long n = 0; n < pieces; ++n) {
        const double taken = static_cast<double>(n) * PIECE / deviceRate * 1e6;  // where it truly began
        const double stamp = taken + jitter(random);
        if (n == 0) placed = stamp;  // the first piece goes where its stamp says
        const double stretch = control.Update(std::llround(stamp - placed), std::llround(PIECE / RATE * 1e6));
        largestStep = std::max(largestStep, std::fabs(stretch - lastStretch));
        lastStretch = stretch;
        if (n * PIECE > 60 * RATE) worst = std::max(worst, std::fabs(taken - placed));
        placed += PIECE * (1 + stretch) / RATE * 1e6;
    }
    // The sound starts where its first stamp put it, so up to the jitter off.
    EXPECT_LT(worst, static_cast<double>(device.jitter) + 6000);
    if (device.ppm == 0) {
        EXPECT_FALSE(control.Engaged()) << "stretched though the device keeps time";
    } else {
        EXPECT_NEAR(control.Drift(), -device.ppm * 1e-6, 50e-6);
    }
    EXPECT_LT(largestStep, 10e-6) << "no audible jump of the pitch";
}

const Device DEVICES[] = {
    {"OnTime", 0, 8000},
    {"AUsbMicrophone", 80, 1000},
    {"AThousandPpmFast", 1000, 8000},
    {"AThousandPpmSlow", -1000, 8000},
};

INSTANTIATE_TEST_SUITE_P(Drift, DriftControlOverAnHour, ::testing::ValuesIn(DEVICES),
                         [](const ::testing::TestParamInfo<Device>& info) { return info.param.name; });

boost::intrusive_ptr<IDataAudio> Piece(const SampleInfo& info, int samples, int64_t pts)
{
    auto piece = DataAudioFF::CreateBySampleCount(info, samples);
    piece->Clear();
    const_cast<AVFrame*>(piece->GetAVFrame())->pts = pts;
    return piece;
}

// While the stamps only jitter, the corrector gives back the frames it was given: no sample
// changes, none is held back.
TEST(DriftCorrector, LeavesSoundThatKeepsTimeAsItIs)
{
    DriftCorrector corrector;
    const SampleInfo info{48000, 2, SampleFmt::S16};
    for (int n = 0; n < 500; ++n) {
        auto piece = Piece(info, 480, n);
        EXPECT_EQ(corrector.Follow(piece, n % 2 ? 2000 : -2000), piece);
    }
    EXPECT_EQ(corrector.Delay(), 0);
    EXPECT_FALSE(corrector.Restart());
}

// Once the stamps drift, the sound is stretched: as many samples out as the line's time asks,
// give or take what the resampler holds back, keeping the pieces' format and pts.
TEST(DriftCorrector, StretchesSoundWhoseStampsDrift)
{
    DriftCorrector corrector;
    const SampleInfo info{48000, 2, SampleFmt::S16P};
    long long in = 0, out = 0;
    double placed = 0;
    for (int n = 0; n < 3000; ++n) {  // a minute of a device 2000 ppm slow
        const double stamp = static_cast<double>(in) / (48000 * 0.998) * 1e6;
        auto piece = Piece(info, 960, n);
        in += 960;
        if (auto stretched = corrector.Follow(piece, std::llround(stamp - placed))) {
            EXPECT_EQ(stretched->GetSampleInfo(), info);
            EXPECT_EQ(stretched->GetAVFrame()->pts, n);
            EXPECT_EQ(stretched->GetDuration(), AudioDuration(stretched->GetSampleCount(), 48000));
            out += stretched->GetSampleCount();
            placed += static_cast<double>(stretched->GetSampleCount()) / 48000 * 1e6;
        }
    }
    EXPECT_TRUE(corrector.Control().Engaged());
    const double lineTime = static_cast<double>(in) / (48000 * 0.998);
    EXPECT_NEAR(static_cast<double>(out) + static_cast<double>(corrector.Delay()) * 48000 / 1e6, lineTime * 48000, 48 * 10)
        << "within 10 ms of the line";
    EXPECT_TRUE(corrector.Restart()) << "what it held back";
    EXPECT_EQ(corrector.Delay(), 0);
}

// With an output rate of its own every piece is resampled to it.
TEST(DriftCorrector, GivesSoundAtItsOwnRate)
{
    DriftCorrector corrector(48000);
    const SampleInfo info{44100, 1, SampleFmt::FLT};
    long long out = 0;
    for (int n = 0; n < 100; ++n) {
        auto stretched = corrector.Follow(Piece(info, 441, n), 0);
        if (!stretched) continue;
        EXPECT_EQ(stretched->GetSampleInfo(), (SampleInfo{48000, 1, SampleFmt::FLT}));
        out += stretched->GetSampleCount();
    }
    if (auto rest = corrector.Restart()) out += rest->GetSampleCount();
    EXPECT_NEAR(static_cast<double>(out), 48000, 2);
}

}  // namespace
}  // namespace Quolin::Proc
