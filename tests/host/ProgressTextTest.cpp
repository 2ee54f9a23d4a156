// The progress line and the summary, to the character: scripts and the tests of the
// recorder read them.

#include <gtest/gtest.h>

#include "host/ProgressText.h"

namespace Quolin::Host {
namespace {

// Figures of a 2.5 s recording, times in microseconds, with values picked so the printed numbers
// can be worked out by hand: 75 pictures over 2.5 s give 30.0 fps, and 1231000 bytes * 8 / 2.5 s
// gives 3939 kbit/s. A stream left out keeps its defaults, and its part of the text is then
// absent.
RecordingFigures Figures(bool video, bool audio)
{
    RecordingFigures figures;
    if (video) figures.video = {true, 75, 0, 0, 0, 2500000};
    if (audio) figures.audio = {true, 125, 0, 0, 0, 2500000};
    // Linear, with 1.0 as full scale: 20 * log10(0.25) is -12.04, printed as -12.0 dBFS.
    figures.audioPeak = 0.25;
    figures.bytes = 1231000;
    figures.length = 2500000;
    return figures;
}

TEST(ProgressText, ProgressLine)
{
    struct Case {
        RecordingFigures figures;
        const char* line;
    };
    RecordingFigures skipping = Figures(true, true);
    skipping.video.skipped = 3;
    RecordingFigures silent = Figures(false, true);
    silent.audioPeak = 0;
    RecordingFigures starting;
    starting.video.present = true;
    RecordingFigures paused = Figures(false, true);
    paused.pausedNow = true;
    RecordingFigures finishing = Figures(false, true);
    finishing.finishing = true;
    const Case cases[] = {
        {Figures(true, true),
         "    2.5 s  video 75 frames 30.0 fps  audio 125 frames peak -12.0 dBFS  1.23 MB 3939 kbit/s"},
        {Figures(true, false), "    2.5 s  video 75 frames 30.0 fps  1.23 MB 3939 kbit/s"},
        {skipping,
         "    2.5 s  video 75 frames 30.0 fps (3 skipped)  audio 125 frames peak -12.0 dBFS  1.23 MB 3939 kbit/s"},
        {silent, "    2.5 s  audio 125 frames peak -inf dBFS  1.23 MB 3939 kbit/s"},
        {starting, "    0.0 s  video 0 frames 0.0 fps  0.00 MB 0 kbit/s"},
        {paused, "    2.5 s  paused  audio 125 frames peak -12.0 dBFS  1.23 MB 3939 kbit/s"},
        {finishing, "    2.5 s  finishing  audio 125 frames peak -12.0 dBFS  1.23 MB 3939 kbit/s"},
    };
    for (const Case& each : cases) EXPECT_EQ(ProgressLine(each.figures), each.line);
}

// A stall shows as the fillers and how long they filled; lost pictures as the slots that
// repeat the one before them.
TEST(ProgressText, SummaryShowsEachStreamAndAStall)
{
    RecordingFigures figures = Figures(true, true);
    figures.length = 5010000;
    figures.bytes = 2263000;
    figures.video = {true, 150, 2, 1, 5000000, 5000000, 2};
    figures.audio.samples = 240000;
    figures.audio.sampleRate = 48000;
    EXPECT_EQ(SummaryText(figures, "take.mkv"),
              "capture-record: 5.01 s, 2.26 MB, 3614 kbit/s in take.mkv\n"
              "  video: 150 frames, 2 skipped, 1 filler, 5.00 s filled, 2 repeated, 30.00 fps\n"
              "  audio: 5.00 s (240000 samples), 0 skipped, 0 filler, 0.00 s filled, peak -12.0 dBFS\n");
    // The file's own frame rate, as it is written.
    figures.video.rate = Core::Rational(30000, 1001);
    EXPECT_NE(SummaryText(figures, "take.mkv").find(" 2 repeated, 29.97 fps\n"), std::string::npos);
    figures.video.rate = Core::Rational(24000, 1001);
    EXPECT_NE(SummaryText(figures, "take.mkv").find(" 2 repeated, 23.976 fps\n"), std::string::npos);
}

// The recorded time leaves the pauses out; they have a line of their own, once there was one.
TEST(ProgressText, SummaryGivesThePausedTime)
{
    RecordingFigures figures = Figures(false, true);
    figures.pauses = 1;
    // The bit rate stays at 3939 kbit/s because the 8 s are not added to the length.
    figures.paused = 8000000;
    EXPECT_EQ(SummaryText(figures, "take.mp3"),
              "capture-record: 2.50 s, 1.23 MB, 3939 kbit/s in take.mp3\n"
              "  audio: 125 frames, 0 skipped, 0 filler, 0.00 s filled, peak -12.0 dBFS\n"
              "  paused: 8.00 s in 1 pause\n");
    // Only the plural of the word changes with the count.
    figures.pauses = 5;
    EXPECT_NE(SummaryText(figures, "take.mp3").find("  paused: 8.00 s in 5 pauses\n"), std::string::npos);
}

// Several sound sources: each one's peak on the progress line, its seconds and peak in the
// summary, and where its device went away.
TEST(ProgressText, EachSoundSourceHasItsPeakAndItsSeconds)
{
    RecordingFigures figures = Figures(true, true);
    figures.sources = {{"pulse:mic", "mic", 2500000, 0.125f, -1}, {"desktop", "desktop", 1200000, 0, 1200000},
                       {"pulse:quiet", "quiet", 2500000, 0, -1}};
    EXPECT_EQ(ProgressLine(figures), "    2.5 s  video 75 frames 30.0 fps  audio 125 frames peak -12.0 dBFS "
                                     "[mic -18.1, desktop gone, quiet -inf]  1.23 MB 3939 kbit/s");
    EXPECT_EQ(SummaryText(figures, "take.mkv"),
              "capture-record: 2.50 s, 1.23 MB, 3939 kbit/s in take.mkv\n"
              "  video: 75 frames, 0 skipped, 0 filler, 0.00 s filled, 0 repeated, 30.00 fps\n"
              "  audio: 125 frames, 0 skipped, 0 filler, 0.00 s filled, peak -12.0 dBFS\n"
              "    pulse:mic: 2.50 s, peak -18.1 dBFS\n"
              "    desktop: 1.20 s, peak -inf dBFS, went away at 1.20 s\n"
              "    pulse:quiet: 2.50 s, peak -inf dBFS\n");
    figures.sources.resize(1);  // one source with a gain: nothing more to say of it
    EXPECT_EQ(ProgressLine(figures), ProgressLine(Figures(true, true)));
}

}  // namespace
}  // namespace Quolin::Host
