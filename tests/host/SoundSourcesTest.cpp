// capture-record with several sound sources, on a PulseAudio daemon of the test's own: two null
// sinks playing tones (PulseAudio's module-sine, at half of full scale), recorded through their
// monitors beside the test pattern, mixed into one track and kept apart; the names users know;
// a source whose device goes away in the middle.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/host/CaptureRecord.h"
#include "tests/host/Probe.h"
#include "tests/support/SoundAnalysis.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {
namespace {

constexpr int RATE = 48000;
constexpr double FRAME = 1.0 / 30;
constexpr double SINE = 0.5;  // module-sine's amplitude
// The decoded sound of an AAC track holds the encoder's priming and the padding of its last
// frame besides what was recorded: 1024 samples each at most.
constexpr double AAC_EXTRA = 2 * 1024.0 / RATE;

class SoundSources : public PulseFixture {
protected:
    void SetUp() override
    {
        PulseFixture::SetUp();
        if (IsSkipped()) return;
        leftModule = LoadNullSink("left");
        rightModule = LoadNullSink("right");
        pulse.Pactl({"load-module", "module-sine", "sink=left", "frequency=440"});
        rightSine = Trimmed(pulse.Pactl({"load-module", "module-sine", "sink=right", "frequency=660"}));
    }

    ProcessResult Record(std::vector<std::string> arguments)
    {
        return RunProcess(Command(std::move(arguments)), {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(90));
    }

    // The amplitude of the tone of frequency in a stretch of the file's track.
    static double Level(const std::string& file, int track, double frequency, double from, double seconds = 1)
    {
        return ToneAmplitude(DecodedSound(file, track, RATE, from, seconds), RATE, frequency);
    }

    std::string leftModule, rightModule, rightSine;
    TempDir directory;
};

// Kept apart, each track holds its own tone alone at the sink's level; mixed (each at -6 dB),
// the one track holds both at half of that. The sound lasts as long as the pictures, within a
// frame, and the summary gives each source's seconds and peak.
TEST_F(SoundSources, TwoSinksMixedIntoOneTrackOrEachInItsOwn)
{
    const std::string apart = directory.File("apart.mkv"), mixed = directory.File("mixed.mkv");
    const ProcessResult separate =
        Record({"--video", "test:pattern", "--size", "640x480", "--audio", "pulse:left.monitor", "--audio",
                "pulse:right.monitor", "--audio-tracks", "separate", "--duration", "3", "--output", apart});
    ASSERT_EQ(separate.ExitCode(), 0) << separate.err;
    const ProcessResult together = Record({"--video", "test:pattern", "--size", "640x480", "--audio",
                                           "pulse:left.monitor,gain=-6dB", "--audio", "pulse:right.monitor,gain=-6dB",
                                           "--duration", "3", "--output", mixed});
    ASSERT_EQ(together.ExitCode(), 0) << together.err;

    const Probe apartProbe = Probe::Of(apart);
    ASSERT_EQ(apartProbe.streams.size(), 3u) << apartProbe.error;
    EXPECT_EQ(apartProbe.streams[0].type, "audio");
    EXPECT_EQ(apartProbe.streams[1].type, "audio");
    EXPECT_EQ(DecodeErrors(apart), "");
    EXPECT_NEAR(Level(apart, 0, 440, 1), SINE, 0.05);
    EXPECT_LT(Level(apart, 0, 660, 1), 0.01);
    EXPECT_NEAR(Level(apart, 1, 660, 1), SINE, 0.05);
    EXPECT_LT(Level(apart, 1, 440, 1), 0.01);

    const Probe mixedProbe = Probe::Of(mixed);
    ASSERT_EQ(mixedProbe.streams.size(), 2u) << mixedProbe.error;
    EXPECT_EQ(DecodeErrors(mixed), "");
    const double half = std::pow(10, -6.0 / 20);
    EXPECT_NEAR(Level(mixed, 0, 440, 1), SINE * half, 0.03);
    EXPECT_NEAR(Level(mixed, 0, 660, 1), SINE * half, 0.03);
    const Probe::Stream* video = mixedProbe.Find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_NEAR(SoundLength(mixed) - AAC_EXTRA / 2, 3, FRAME);
    EXPECT_NEAR(LastPacketTime(mixed, "video") + FRAME, 3, FRAME);

    for (const std::string& err : {separate.err, together.err}) {
        EXPECT_NE(err.find("    pulse:left.monitor: 3.0"), std::string::npos) << err;
        EXPECT_NE(err.find("    pulse:right.monitor: 3.0"), std::string::npos) << err;
        EXPECT_NE(err.find("[left.monitor -6."), std::string::npos) << err;  // the sink's level, before the gain
    }
}

// default and desktop are the server's default source and what its default sink plays, as they
// are when the recording starts; --list-devices says what each names.
TEST_F(SoundSources, DefaultAndDesktopAreTheServersDefaults)
{
    pulse.Pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=880"});
    pulse.Pactl({"set-default-source", "mic"});
    pulse.Pactl({"set-default-sink", "right"});
    const ProcessResult listed = Record({"--list-devices"});
    EXPECT_NE(listed.out.find("default\taudio\tpulse\tthe default source: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" (pulse:mic)\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("desktop\taudio\tpulse\twhat the desktop plays: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" (pulse:right.monitor)\n"), std::string::npos) << listed.out;

    const std::string file = directory.File("names.mkv");
    const ProcessResult result = Record({"--video", "test:pattern", "--size", "640x480", "--audio", "default", "--audio",
                                         "pulse:desktop", "--audio-tracks", "separate", "--duration", "2", "--output", file});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    EXPECT_NE(result.err.find("    default (pulse:mic): 2.0"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("    pulse:desktop (pulse:right.monitor): 2.0"), std::string::npos) << result.err;
    // The second source's session starts after the first (a monitor may take a second or two):
    // the pictures begin with the recording all the same, every one in the file or said skipped.
    const Counted pictures = SummaryCounts(result.err, "video");
    EXPECT_EQ(static_cast<long long>(PictureTimes(file).size()), pictures.frames) << result.err;
    EXPECT_GE(pictures.frames + pictures.skipped, 59) << result.err;
    EXPECT_LT(PictureTimes(file).front(), 2 * FRAME) << result.err;
    EXPECT_GT(Level(file, 0, 880, 0.5), 0.1);
    EXPECT_LT(Level(file, 0, 660, 0.5), 0.01);
    EXPECT_NEAR(Level(file, 1, 660, 0.5), SINE, 0.05);

    // Without a default sink there is nothing the desktop plays.
    pulse.Pactl({"unload-module", rightSine});
    pulse.Pactl({"unload-module", rightModule});
    pulse.Pactl({"unload-module", leftModule});
    const ProcessResult none = Record({"--audio", "desktop", "--output", directory.File("none.mkv")});
    EXPECT_EQ(none.ExitCode(), 2) << none.err;
    EXPECT_NE(none.err.find("capture-record: desktop: the PulseAudio server names no default sink whose sound to record"),
              std::string::npos)
        << none.err;
}

// A sink that goes away in the middle (its module unloaded) takes its monitor along: the
// recording goes on with the other sink's sound and the pictures to its end, says so at once and
// in the summary, and ends with exit status 1.
TEST_F(SoundSources, ASourceLostInTheMiddleLeavesTheOthersToTheEnd)
{
    const std::string file = directory.File("lost.mkv");
    ChildProcess child(Command({"--video", "test:pattern", "--size", "640x480", "--audio", "pulse:left.monitor,gain=-6dB",
                                "--audio", "pulse:right.monitor,gain=-6dB", "--duration", "6", "--output", file}),
                       {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) { return ProgressSeconds(err) >= 2; },
                                    std::chrono::seconds(30)))
        << child.Err();
    // Its tone first: the server would move the tone of a sink that goes to the other sink.
    pulse.Pactl({"unload-module", rightSine});
    pulse.Pactl({"unload-module", rightModule});
    const int status = child.Wait(std::chrono::seconds(60));
    const std::string err = child.Err();
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("; the recording goes on with the other sound"), std::string::npos) << err;
    EXPECT_NE(err.find("    pulse:right.monitor: "), std::string::npos) << err;
    EXPECT_NE(err.find(", went away at "), std::string::npos) << err;
    EXPECT_EQ(Trimmed(child.Out()), file);

    EXPECT_EQ(DecodeErrors(file), "");
    EXPECT_NEAR(SoundLength(file) - AAC_EXTRA / 2, 6, FRAME);
    EXPECT_NEAR(LastPacketTime(file, "video") + FRAME, 6, FRAME);
    const double half = std::pow(10, -6.0 / 20);
    EXPECT_NEAR(Level(file, 0, 440, 4.5), SINE * half, 0.03) << "the other sink's sound to the end";
    EXPECT_NEAR(Level(file, 0, 660, 0.5), SINE * half, 0.03);
    EXPECT_LT(Level(file, 0, 660, 4.5), 0.005) << "silence where the lost sink's sound was";
}

// The pictures of the file, each its time (s) and mean luma (0 to 255), in order. Decoded one
// for one: at a constant rate the tool would repeat the first picture back to 0, and each
// luma would then belong to a picture that far before its time.
std::vector<std::pair<double, double>> PictureLumas(const std::string& file)
{
    const std::vector<double> times = PictureTimes(file);
    const std::string gray = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) +
                                        " -map 0:v -fps_mode passthrough -vf scale=8:8,format=gray -f rawvideo -");
    std::vector<std::pair<double, double>> pictures;
    for (size_t i = 0; i < times.size() && (i + 1) * 64 <= gray.size(); ++i) {
        double sum = 0;
        for (size_t j = 0; j < 64; ++j) sum += static_cast<unsigned char>(gray[i * 64 + j]);
        pictures.emplace_back(times[i], sum / 64);
    }
    return pictures;
}

// A screen that flashes and a sink that beeps at the same moments, recorded with a second sound
// source mixed in: each beep begins in the file within a frame of the first picture of its flash.
TEST_F(SoundSources, BeepAndFlashStayInStepWithinAFrame)
{
#ifndef BEEP_FLASH
    GTEST_SKIP() << "beep-flash is not built here (it needs libX11 and libpulse-simple)";
#else
    XServer server(640, 480);
    if (!server.Running()) GTEST_SKIP() << "no X server";
    LoadNullSink("beeps");
    ChildProcess beeper({BEEP_FLASH, "beeps"}, {"DISPLAY=" + server.Display(), "PULSE_SERVER=" + pulse.Server()});
    ASSERT_TRUE(beeper.WaitForOutput([](const std::string& out, const std::string&) { return out == "ready\n"; }))
        << beeper.Err();
    // What drawing and taking the screen may take on a loaded machine.
    constexpr double SCREEN_LATENCY = 0.010;
    constexpr double PERIOD = 1.0 / 60;
    const std::string file = directory.File("beeps.mkv");
    const ProcessResult result =
        Record({"--video", "x11:" + server.Display(), "--rate", "60", "--video-codec", "mjpeg", "--audio",
                "pulse:beeps.monitor", "--audio", "pulse:left.monitor,gain=-20dB", "--duration", "6", "--output", file});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;

    // The flashes: where the screen turns from black to white, from one picture to the next (a
    // picture a loaded machine skipped just then would make the flash look later).
    std::vector<double> flashes;
    const auto pictures = PictureLumas(file);
    for (size_t i = 1; i < pictures.size(); ++i) {
        const bool next = pictures[i].first - pictures[i - 1].first < 1.5 * PERIOD;
        if (next && pictures[i - 1].second < 64 && pictures[i].second > 192) flashes.push_back(pictures[i].first);
    }
    // The beeps: where the sound rises above the quiet tone underneath after a quiet stretch.
    std::vector<double> beeps;
    const std::vector<float> sound = DecodedSound(file, 0, RATE);
    long quietSince = 0;
    for (size_t i = 0; i < sound.size(); ++i) {
        if (std::fabs(sound[i]) < 0.25f) continue;
        if (static_cast<long>(i) - quietSince > RATE / 2) beeps.push_back(static_cast<double>(i) / RATE);
        quietSince = static_cast<long>(i);
    }
    ASSERT_GE(flashes.size(), 3u) << result.err;
    ASSERT_GE(beeps.size(), 4u) << result.err;
    for (const double flash : flashes) {
        double nearest = beeps.front();
        for (const double beep : beeps) {
            if (std::fabs(beep - flash) < std::fabs(nearest - flash)) nearest = beep;
        }
        // The flash's first picture is taken up to a frame after it began: its beep lies within
        // that frame before it, give or take what drawing and taking the screen take.
        EXPECT_GE(flash - nearest, -SCREEN_LATENCY) << "a flash at " << flash << " s, its beep at " << nearest << " s";
        EXPECT_LE(flash - nearest, PERIOD + SCREEN_LATENCY) << "a flash at " << flash << " s, its beep at " << nearest
                                                               << " s";
    }
#endif
}

// A sound device with a clock of its own: a PulseAudio pipe source fed rate samples (48 kHz
// stereo s16) a second of the machine's clock, on a thread of its own. What it plays is a chord
// at the machine's time, so that two such devices fed at different rates sound the
// same at each moment, and where they lie on a recording's line shows by cross-correlation.
class ClockedDevice {
public:
    ClockedDevice(const std::string& fifo, double rate, std::chrono::steady_clock::time_point start)
        : rate(rate), start(start)
    {
        // Not blocking: a source that nobody records reads nothing, and must not hold up the stop.
        // A small pipe: what waits in it is sound of the past.
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) fcntl(fd, F_SETPIPE_SZ, 4096);
        if (fd >= 0) feeder = std::thread([this] { Feed(); });
    }
    ~ClockedDevice()
    {
        stop = true;
        if (feeder.joinable()) feeder.join();
        if (fd >= 0) close(fd);
    }
    bool Open() const { return fd >= 0; }

    // The chord at t seconds of the machine's clock: sixteen tones of frequencies drawn between
    // 150 and 3000 Hz, so that no two moments within a tenth of a second sound alike.
    static double Chord(double t)
    {
        static const std::vector<double> frequencies = [] {
            std::vector<double> drawn;
            unsigned long seed = 22;
            for (int i = 0; i < 16; ++i) {
                seed = (seed * 1103515245 + 12345) % (1UL << 31);
                drawn.push_back(150.0 + static_cast<double>((seed >> 8) % 2850));
            }
            return drawn;
        }();
        double sum = 0;
        for (size_t i = 0; i < frequencies.size(); ++i) sum += 0.04 * std::sin(2 * M_PI * frequencies[i] * t + static_cast<double>(i));
        return sum;
    }

private:
    void Feed()
    {
        constexpr int CHUNK = 240;
        std::vector<int16_t> samples(2 * CHUNK);
        long long fed = 0;
        while (!stop) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const long long due = static_cast<long long>(elapsed * rate); fed < due && !stop; fed += CHUNK) {
                for (int i = 0; i < CHUNK; ++i) {
                    samples[2 * i] = samples[2 * i + 1] =
                        static_cast<int16_t>(32767 * Chord(static_cast<double>(fed + i) / rate));
                }
                // A chunk the pipe has no room for is lost, as a device's sound that nobody reads:
                // the chord stays on the machine's time.
                const ssize_t written = write(fd, samples.data(), samples.size() * sizeof(int16_t));
                if (written < 0 && errno != EAGAIN) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const double rate;
    const std::chrono::steady_clock::time_point start;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread feeder;
};

// Two devices playing the same chord, one with a clock 1000 ppm fast, recorded a minute into a
// track each: at the end the two still sound together as they did once the fast one's drift was
// measured, within a third of a frame (by the fast one's sample count alone it would be 60 ms
// ahead). The stamps of a pipe source wander by a few milliseconds over seconds, and the drift
// is found from them: the control, taking it up, swings by up to about 5 ms about its place.
TEST_F(SoundSources, TwoDevicesOfClocksApartStayTogetherForAMinute)
{
    const std::string fast = directory.File("fast"), nominal = directory.File("nominal");
    for (const auto& [fifo, name] : {std::pair{fast, "fast"}, std::pair{nominal, "nominal"}}) {
        pulse.Pactl({"load-module", "module-pipe-source", "file=" + fifo, "source_name=" + std::string(name),
                     "format=s16le", "rate=48000", "channels=2"});
    }
    const auto start = std::chrono::steady_clock::now();
    ClockedDevice fastDevice(fast, 48048, start), nominalDevice(nominal, 48000, start);
    ASSERT_TRUE(fastDevice.Open() && nominalDevice.Open()) << std::strerror(errno);
    constexpr int SECONDS = 60;
    const std::string file = directory.File("clocks.mkv");
    const ProcessResult result = RunProcess(
        Command({"--video", "test:pattern", "--size", "640x480", "--video-codec", "mjpeg", "--audio", "pulse:fast",
                 "--audio", "pulse:nominal", "--audio-tracks", "separate", "--duration", std::to_string(SECONDS),
                 "--output", file}),
        {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(SECONDS + 60));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    // How far the fast device's chord lies behind the other's, at the start and at the end. Where
    // they start is the devices' latency; how far that moves in a minute is the clocks' drift.
    // The fast one is kept where it lay on average while its drift was first measured, over the
    // first two seconds: where it lay at one second, by then a millisecond off its first place.
    constexpr long MILLISECOND = RATE / 1000;
    constexpr long HELD = 10 * MILLISECOND;
    std::vector<long> lags;
    for (const double from : {0.5, SECONDS - 2.0}) {
        const std::vector<float> fastSound = DecodedSound(file, 0, RATE, from, 1);
        const std::vector<float> nominalSound = DecodedSound(file, 1, RATE, from, 1);
        lags.push_back(LagOf(nominalSound, fastSound, 80 * MILLISECOND));
    }
    EXPECT_LE(std::labs(lags[0]), 40 * MILLISECOND) << "the devices start apart";
    EXPECT_LE(std::labs(lags[1] - lags[0]), HELD)
        << "the fast device's sound lies " << lags[0] << " samples behind at the start, " << lags[1] << " at the end";
}

}  // namespace
}  // namespace Quolin::Test
