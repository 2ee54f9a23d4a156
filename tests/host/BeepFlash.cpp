// beep-flash: a picture and a sound that happen together, for the tests of sound and pictures in
// step. Once a second the X screen of $DISPLAY turns white for 100 ms, and a 2 kHz beep as long
// plays into the PulseAudio sink named by the first argument (on $PULSE_SERVER) at the same
// moment of the machine's clock: the sound is written ahead by what the server says it holds
// back, so that the sink plays each sample at its time. Runs until killed; says "ready" on
// stdout once the first flash is due within a second.

#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RATE = 48000;
constexpr int CHUNK = 240;  // 5 ms
constexpr double BEEP = 0.1;
constexpr double FREQUENCY = 2000;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Whether a flash and a beep are on at t seconds after the first.
bool On(double t) { return t >= 0 && t - std::floor(t) < BEEP; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: beep-flash SINK\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "beep-flash: cannot open the display\n");
        return 1;
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, RATE, 1};
    // A short buffer: the sound reaches the sink soon after it is written.
    pa_buffer_attr buffer{static_cast<uint32_t>(-1), CHUNK * 4 * 2, static_cast<uint32_t>(-1), CHUNK * 2,
                          static_cast<uint32_t>(-1)};
    int error = 0;
    pa_simple* sound = pa_simple_new(nullptr, "beep-flash", PA_STREAM_PLAYBACK, argv[1], "beeps", &format, nullptr,
                                     &buffer, &error);
    if (!sound) {
        std::fprintf(stderr, "beep-flash: %s\n", pa_strerror(error));
        return 1;
    }
    const Clock::time_point first = Clock::now() + std::chrono::milliseconds(1000);
    std::printf("ready\n");
    std::fflush(stdout);

    std::thread screen([display, first] {
        const Window root = DefaultRootWindow(display);
        const int number = DefaultScreen(display);
        bool white = false;
        for (;;) {
            const double t = Seconds(first, Clock::now());
            if (On(t) != white) {
                white = !white;
                XSetWindowBackground(display, root, white ? WhitePixel(display, number) : BlackPixel(display, number));
                XClearWindow(display, root);
                XSync(display, False);
            }
            // Close to a change it waits by spinning: a sleep may end late on a loaded machine.
            const double untilChange = std::min(std::ceil(t) - t, t - std::floor(t) < BEEP ? BEEP - (t - std::floor(t)) : 1.0);
            if (untilChange > 0.003) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    std::vector<int16_t> samples(CHUNK);
    for (;;) {
        // The next sample written plays once what the server holds has played.
        const pa_usec_t held = pa_simple_get_latency(sound, &error);
        const double at = Seconds(first, Clock::now()) + static_cast<double>(held) / 1e6;
        for (int i = 0; i < CHUNK; ++i) {
            const double t = at + static_cast<double>(i) / RATE;
            samples[static_cast<size_t>(i)] =
                On(t) ? static_cast<int16_t>(16000 * std::sin(2 * M_PI * FREQUENCY * (t - std::floor(t)))) : 0;
        }
        if (pa_simple_write(sound, samples.data(), samples.size() * sizeof(int16_t), &error) < 0) {
            std::fprintf(stderr, "beep-flash: %s\n", pa_strerror(error));
            return 1;
        }
    }
}
