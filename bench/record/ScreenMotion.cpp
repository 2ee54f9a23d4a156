// screen-motion: keeps an X screen changing at a fixed frame rate, so that a screen recording
// has new pictures to encode in every frame. The recording benchmarks start it on an Xvfb
// server of their own, pinned to cores that the measured recorders do not use.
//
//   DISPLAY=:5 screen-motion --rate 60 &   # until SIGTERM or SIGINT; prints the rate it kept
//
// What the screen shows depends only on the frame number, so that every run encodes the same
// pictures: the upper half a diagonal colour gradient scrolling 4 pixels a frame (every pixel
// changes, as in a video played full screen), the lower half still grey panels with a white
// square moving across them (a desktop where little changes). A frame that comes late is left
// out rather than drawn late, so that the screen keeps to the clock as a player does.
//
// Threads: one.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int SCROLL_STEP = 4;      // pixels a frame
constexpr int SCROLL_PERIOD = 512;  // the gradient repeats after this many pixels
constexpr int SQUARE = 96;

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

uint32_t Pixel(int red, int green, int blue)
{
    return (static_cast<uint32_t>(red & 255) << 16) | (static_cast<uint32_t>(green & 255) << 8) |
           static_cast<uint32_t>(blue & 255);
}

long long Nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void SleepUntil(long long nanoseconds)
{
    timespec until{};
    until.tv_sec = nanoseconds / 1000000000LL;
    until.tv_nsec = nanoseconds % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0 && !stopRequested) {
    }
}

// The screen's pictures: drawn once, then copied out at each frame's offset.
class Scene {
public:
    Scene(int width, int height) : width(width), height(height), wideWidth(width + SCROLL_PERIOD)
    {
        const int upper = height / 2;
        gradient.resize(static_cast<size_t>(wideWidth) * upper);
        for (int y = 0; y < upper; ++y) {
            for (int x = 0; x < wideWidth; ++x) {
                const int phase = (x + y) % SCROLL_PERIOD;  // repeats every SCROLL_PERIOD along x
                const int ramp = phase < SCROLL_PERIOD / 2 ? phase : SCROLL_PERIOD - phase;
                gradient[static_cast<size_t>(y) * wideWidth + x] = Pixel(ramp, (y * 255) / upper, 255 - ramp);
            }
        }
        panels.resize(static_cast<size_t>(width) * (height - upper));
        for (int y = 0; y < height - upper; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool border = x % 240 < 4 || y % 135 < 4;
                const int grey = border ? 60 : 200 - (x / 240) * 10;
                panels[static_cast<size_t>(y) * width + x] = Pixel(grey, grey, grey);
            }
        }
    }

    void Draw(long long frame, char* target, int stride) const
    {
        const int upper = height / 2;
        const int offset = static_cast<int>((frame * SCROLL_STEP) % SCROLL_PERIOD);
        for (int y = 0; y < upper; ++y) {
            std::memcpy(target + static_cast<size_t>(y) * stride, &gradient[static_cast<size_t>(y) * wideWidth + offset],
                        static_cast<size_t>(width) * 4);
        }
        for (int y = upper; y < height; ++y) {
            std::memcpy(target + static_cast<size_t>(y) * stride, &panels[static_cast<size_t>(y - upper) * width],
                        static_cast<size_t>(width) * 4);
        }
        const int travel = width - SQUARE;
        const int left = static_cast<int>((frame * SCROLL_STEP * 2) % (2 * travel));
        const int x0 = left < travel ? left : 2 * travel - left;
        const int y0 = upper + (height - upper - SQUARE) / 2;
        for (int y = y0; y < y0 + SQUARE && y < height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(y) * stride);
            for (int x = x0; x < x0 + SQUARE; ++x) row[x] = Pixel(255, 255, 255);
        }
    }

private:
    const int width;
    const int height;
    const int wideWidth;
    std::vector<uint32_t> gradient;  // the upper half, SCROLL_PERIOD wider than the screen
    std::vector<uint32_t> panels;    // the lower half
};

int Fail(const std::string& what)
{
    std::fprintf(stderr, "screen-motion: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int rate = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
        } else if (argument == "--help") {
            std::printf("Usage: screen-motion [--rate FPS]\nKeeps $DISPLAY's screen changing FPS times a second "
                        "(default 60) until SIGTERM or SIGINT.\n");
            return 0;
        } else {
            return Fail("unknown argument '" + argument + "' (see --help)");
        }
    }
    if (rate <= 0 || rate > 1000) return Fail("--rate takes 1 to 1000");

    Display* display = XOpenDisplay(nullptr);
    if (!display) return Fail("cannot open the display");
    if (!XShmQueryExtension(display)) return Fail("the X server has no shared-memory images");
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    if (DefaultDepth(display, screen) != 24) return Fail("needs a screen of depth 24");

    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, nullptr, &segment,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image || image->bits_per_pixel != 32) return Fail("cannot make a 32-bit shared-memory image");
    segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (segment.shmid < 0) return Fail("cannot make a shared-memory segment");
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    const bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &segment);
    XSync(display, False);
    // Marked for removal at once: the segment goes with the last process that uses it, however
    // this one ends.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) return Fail("cannot share the image with the X server");
    const GC gc = XCreateGC(display, root, 0, nullptr);

    std::signal(SIGTERM, RequestStop);
    std::signal(SIGINT, RequestStop);
    const Scene scene(width, height);
    const long long period = 1000000000LL / rate;
    const long long start = Nanoseconds();
    long long drawn = 0, frame = 0;
    while (!stopRequested) {
        scene.Draw(frame, image->data, image->bytes_per_line);
        XShmPutImage(display, root, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                     False);
        // The server has copied the image once this returns, so that it may be drawn again.
        XSync(display, False);
        ++drawn;
        const long long late = Nanoseconds() - start;
        frame = std::max(frame + 1, late / period + (late % period ? 1 : 0));
        SleepUntil(start + frame * period);
    }
    const double seconds = static_cast<double>(Nanoseconds() - start) / 1e9;
    std::fprintf(stderr, "screen-motion: %lld of %lld frames drawn in %.1f s (%.1f fps)\n", drawn, frame, seconds,
                 static_cast<double>(drawn) / seconds);
    XShmDetach(display, &segment);
    XFreeGC(display, gc);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    return 0;
}
