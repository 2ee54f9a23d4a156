// capture-record on PulseAudio sources of a private daemon, end to end: what the back end
// delivers, as it ends up in a file. Not run under ThreadSanitizer: the recorder hands its
// reports to Qt's event loop, whose locks it cannot see.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"
#include "tests/backend/support/PulseFixture.h"
#include "tests/support/FFmpegTools.h"
#include "tests/support/TempDir.h"

namespace Quolin::Backend {
namespace {

using PulseRecording = Quolin::Test::PulseFixture;

// A recording of a monitor that carries a tone has the tone throughout, from its first
// moment (no silent hole where the server's times jittered), and lasts as long as asked.
TEST_F(PulseRecording, OfAToneHasNoHoleAndItsLength)
{
    LoadNullSink("speaker");
    pulse.Pactl({"load-module", "module-sine", "sink=speaker", "frequency=440"});
    Quolin::Test::TempDir directory;
    const std::string output = directory.File("tone");
    const Quolin::Test::ProcessResult result =
        Quolin::Test::RunProcess({CAPTURE_RECORD, "--video", "none", "--audio", "pulse:speaker.monitor", "--duration",
                                  "3", "--output", output},
                                 {"PULSE_SERVER=" + pulse.Server()});
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const std::string file = output + ".mp3";
    using Quolin::Test::Quote;
    using Quolin::Test::RunCommand;
    const std::string silences = RunCommand("ffmpeg -nostdin -i " + Quote(file) +
                                            " -af silencedetect=noise=-30dB:duration=0.02 -f null - 2>&1");
    EXPECT_EQ(silences.find("silence_start"), std::string::npos) << silences;
    const double seconds =
        std::stod(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file)));
    // MP3 frames are 1152 samples: the last one may run on.
    EXPECT_NEAR(seconds, 3.0, 0.05);
}

// The recorder, whose start waits for the session's, gives up on a source that never
// delivers, saying which, instead of starting for ever.
TEST_F(PulseRecording, GivesUpOnASourceThatNeverDelivers)
{
    LoadNullSink("mute");
    pulse.Pactl({"suspend-sink", "mute", "1"});
    Quolin::Test::TempDir directory;
    const Quolin::Test::ProcessResult result = Quolin::Test::RunProcess(
        {CAPTURE_RECORD, "--video", "none", "--audio", "pulse:mute.monitor", "--output", directory.File("mute")},
        {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(30));
    EXPECT_EQ(result.ExitCode(), 1);
    EXPECT_NE(result.err.find("pulse:mute.monitor: delivered no sound within 5 s"), std::string::npos) << result.err;
}

// A device whose clock runs off the up-time: a PulseAudio pipe source, fed a 440 Hz tone of
// 48 kHz stereo s16 at rate samples a second of up-time, on a thread of its own.
class DriftingDevice {
public:
    DriftingDevice(const std::string& fifo, double rate) : rate(rate)
    {
        // The source holds its end open. Not blocking: a source that reads nothing (nobody
        // records it) must not keep the feeder from its stop.
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) feeder = std::thread([this] { Feed(); });
    }
    ~DriftingDevice()
    {
        stop = true;
        if (feeder.joinable()) feeder.join();
        if (fd >= 0) close(fd);
    }
    bool Open() const { return fd >= 0; }

private:
    void Feed()
    {
        constexpr int CHUNK = 480;
        std::vector<int16_t> samples(2 * CHUNK);
        const auto start = std::chrono::steady_clock::now();
        long long fed = 0;
        while (!stop) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const long long due = static_cast<long long>(elapsed * rate) + CHUNK; fed < due && !stop; fed += CHUNK) {
                for (int i = 0; i < CHUNK; ++i) {
                    const double phase = 2 * M_PI * 440 * static_cast<double>((fed + i) % 48000) / 48000;
                    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(phase));
                }
                const char* bytes = reinterpret_cast<const char*>(samples.data());
                for (size_t done = 0, size = samples.size() * sizeof(int16_t); done < size && !stop;) {
                    const ssize_t written = write(fd, bytes + done, size - done);
                    if (written < 0 && errno != EAGAIN) return;
                    if (written > 0) {
                        done += static_cast<size_t>(written);
                    } else {
                        pollfd writable{fd, POLLOUT, 0};
                        poll(&writable, 1, 50);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const double rate;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread feeder;
};

struct Drift {
    const char* name;
    double rate;  // the device's samples a second of up-time, at a nominal 48000
};

void PrintTo(const Drift& drift, std::ostream* out) { *out << drift.name; }

class DriftingRecording : public Quolin::Test::PulseFixture, public ::testing::WithParamInterface<Drift> {};

// A minute beside the test pattern, from a device 1000 ppm off: the sound keeps to the clock
// of the pictures (its tone, counted by its cycles, lasts as long as the video within one
// frame: not a millisecond a second longer or shorter), without a silence or a cut anywhere
// (every cycle of the tone as long as the last), and nothing is skipped.
TEST_P(DriftingRecording, StaysInStepWithThePictures)
{
    const Drift& drift = GetParam();
    Quolin::Test::TempDir directory;
    const std::string fifo = directory.File("device");
    pulse.Pactl({"load-module", "module-pipe-source", "file=" + fifo, "source_name=drifting", "format=s16le",
                 "rate=48000", "channels=2"});
    DriftingDevice device(fifo, drift.rate);
    ASSERT_TRUE(device.Open()) << std::strerror(errno);
    const std::string file = directory.File("drifting.mkv");
    constexpr int SECONDS = 60;
    const Quolin::Test::ProcessResult result = Quolin::Test::RunProcess(
        {CAPTURE_RECORD, "--video", "test:pattern", "--size", "640x480", "--video-codec", "mjpeg", "--audio",
         "pulse:drifting", "--duration", std::to_string(SECONDS), "--output", file},
        {"PULSE_SERVER=" + pulse.Server()}, std::chrono::seconds(SECONDS + 60));
    ASSERT_EQ(result.ExitCode(), 0) << result.err;
    const size_t summary = result.err.find("  audio: ");
    ASSERT_NE(summary, std::string::npos) << result.err;
    const std::string audio = result.err.substr(summary, result.err.find('\n', summary) - summary);
    EXPECT_NE(audio.find(" 0 skipped, 0 filler, "), std::string::npos) << audio;

    using Quolin::Test::Quote;
    using Quolin::Test::RunCommand;
    const std::string pcm =
        RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a -ac 1 -f s16le -");
    std::vector<int16_t> sound(pcm.size() / sizeof(int16_t));
    std::memcpy(sound.data(), pcm.data(), sound.size() * sizeof(int16_t));
    std::vector<size_t> rises;  // where the tone crosses zero upwards
    for (size_t i = 1; i < sound.size(); ++i) {
        if (sound[i - 1] < 0 && sound[i] >= 0) rises.push_back(i);
    }
    ASSERT_GT(rises.size(), 1000u);
    // The tone's cycles last 48000 / 440 samples of the device, as many of the line's.
    const double period = 48000.0 / 440 * 48000 / drift.rate;
    int uneven = 0;
    for (size_t i = 1; i < rises.size(); ++i) {
        if (std::fabs(static_cast<double>(rises[i] - rises[i - 1]) - period) > 3) ++uneven;
    }
    EXPECT_EQ(uneven, 0) << "a silence or a cut of the sound";
    const double toneSeconds = static_cast<double>(rises.size() - 1) / (440 * drift.rate / 48000);
    const double recordedSeconds = static_cast<double>(rises.back() - rises.front()) / 48000;
    EXPECT_NEAR(toneSeconds, recordedSeconds, 1.0 / 30) << "the device's time against the line's";
    EXPECT_NEAR(static_cast<double>(sound.size()) / 48000, SECONDS, 1.0 / 30);
}

const Drift DRIFTS[] = {
    {"AThousandPpmFast", 48048},
    {"AThousandPpmSlow", 47952},
};

INSTANTIATE_TEST_SUITE_P(PulseRecording, DriftingRecording, ::testing::ValuesIn(DRIFTS),
                         [](const ::testing::TestParamInfo<Drift>& info) { return info.param.name; });

}  // namespace
}  // namespace Quolin::Backend
