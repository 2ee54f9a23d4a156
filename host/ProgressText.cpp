/*
 * Turns a snapshot of recording figures into two texts: a single line for progress and a block of
 * ended lines for the summary. Small helpers each build one fragment from microseconds, bytes and
 * counts, and the two public functions join these in a fixed order. Streams not present are left
 * out, and so are per-source details when there are fewer than two sources. Nothing is kept
 * between calls, so a changing figure must be sampled by the caller beforehand.
 */
#include "host/ProgressText.h"

#include <cmath>
#include <cstdio>

#include "host/FrameRates.h"
#include "host/LevelMeter.h"

namespace Quolin::Host {

namespace {

double Seconds(long long us)
{
    return static_cast<double>(us) / 1e6;
}

// format must take exactly one double. Text past 31 characters is cut off, not written beyond the
// buffer.
std::string Format(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string Count(long long value)
{
    return std::to_string(value);
}

std::string PeakText(float peak)
{
    const double dbfs = LevelMeter::Dbfs(peak);
    return std::isinf(dbfs) ? "-inf dBFS" : Format("%.1f dBFS", dbfs);
}

// Average from the line's zero to the end of the last frame, not a momentary rate: 75 frames
// ending at 2500000 us give 30. With nothing recorded it is 0, which avoids dividing by zero.
double FrameRate(const StreamFigures& video)
{
    return video.recorded > 0 ? static_cast<double>(video.frames) / Seconds(video.recorded) : 0;
}

// The file's frame rate (the NTSC ones as they are written: 23.976, 29.97), else the one
// achieved.
std::string FileRate(const StreamFigures& video)
{
    if (video.rate > 0) {
        const Core::Rational standard = StandardRate(video.rate);
        // A denominator of 1001, as in 30000/1001, goes to RateDecimal even when StandardRate
        // returns the rate unchanged; other unchanged rates get two decimals, so 25/1 gives 25.00.
        if (standard != video.rate || video.rate.denominator() == 1001) return RateDecimal(video.rate);
        return Format("%.2f", boost::rational_cast<double>(video.rate));
    }
    return Format("%.2f", FrameRate(video));
}

std::string SizeAndRate(long long bytes, long long length, const char* between)
{
    // Decimal units: 1230000 bytes over 2.5 s are 1.23 MB and 3936 kbit/s. A length of 0 gives 0
    // kbit/s.
    const double kbits = length > 0 ? static_cast<double>(bytes) * 8 / 1000 / Seconds(length) : 0;
    return Format("%.2f MB", static_cast<double>(bytes) / 1e6) + between + Format("%.0f kbit/s", kbits);
}

std::string Skipped(const StreamFigures& stream)
{
    return stream.skipped > 0 ? " (" + Count(stream.skipped) + " skipped)" : "";
}

std::string Counts(const StreamFigures& stream)
{
    // Sound in what it is made of, not in its capture buffers.
    const std::string what = stream.sampleRate > 0
                                 ? Format("%.2f s", static_cast<double>(stream.samples) / stream.sampleRate) + " (" +
                                       Count(stream.samples) + " samples)"
                                 : Count(stream.frames) + " frames";
    return what + ", " + Count(stream.skipped) + " skipped, " + Count(stream.fillers) + " filler, " +
           Format("%.2f s filled", Seconds(stream.filled));
}

// Each source's peak, on the progress line: " [mic -12.0, desktop -inf]".
std::string SourcePeaks(const std::vector<SourceFigures>& sources)
{
    if (sources.size() < 2) return "";
    std::string text;
    for (const SourceFigures& source : sources) {
        const double dbfs = LevelMeter::Dbfs(source.peak);
        // A source lost at 0 us counts as gone too; "gone" replaces its level, whatever peak it
        // had.
        text += (text.empty() ? " [" : ", ") + source.label + " " +
                (source.lostAt >= 0 ? std::string("gone") : std::isinf(dbfs) ? std::string("-inf") : Format("%.1f", dbfs));
    }
    return text + "]";
}

// A line each, in the summary.
std::string SourceLines(const std::vector<SourceFigures>& sources)
{
    if (sources.size() < 2) return "";
    std::string text;
    for (const SourceFigures& source : sources) {
        text += "    " + source.name + ": " + Format("%.2f s", Seconds(source.recorded)) + ", peak " + PeakText(source.peak);
        // Unlike on the progress line, a lost source keeps its seconds and peak here.
        if (source.lostAt >= 0) text += ", went away at " + Format("%.2f s", Seconds(source.lostAt));
        text += "\n";
    }
    return text;
}

}  // namespace

std::string ProgressLine(const RecordingFigures& figures)
{
    // Padded to seven characters so that the fields after it stay in place as the seconds grow, up
    // to 99999.9.
    std::string line = Format("%7.1f s", Seconds(figures.length));
    if (figures.pausedNow) line += "  paused";
    if (figures.finishing) line += "  finishing";
    if (figures.video.present) {
        line += "  video " + Count(figures.video.frames) + " frames " + Format("%.1f fps", FrameRate(figures.video)) +
                Skipped(figures.video);
    }
    if (figures.audio.present) {
        line += "  audio " + Count(figures.audio.frames) + " frames peak " + PeakText(figures.audioPeak) +
                SourcePeaks(figures.sources) + Skipped(figures.audio);
    }
    return line + "  " + SizeAndRate(figures.bytes, figures.length, " ");
}

std::string SummaryText(const RecordingFigures& figures, const std::string& path)
{
    std::string text = "capture-record: " + Format("%.2f s", Seconds(figures.length)) + ", " +
                       SizeAndRate(figures.bytes, figures.length, ", ") + " in " + path + "\n";
    if (figures.video.present) {
        text += "  video: " + Counts(figures.video) + ", " + Count(figures.video.repeated) + " repeated, " +
                FileRate(figures.video) + " fps\n";
    }
    if (figures.audio.present) {
        // SourceLines ends its own lines and may be empty, so the newline comes before it.
        text += "  audio: " + Counts(figures.audio) + ", peak " + PeakText(figures.audioPeak) + "\n" +
                SourceLines(figures.sources);
    }
    if (figures.pauses > 0) {
        text += "  paused: " + Format("%.2f s", Seconds(figures.paused)) + " in " + Count(figures.pauses) +
                (figures.pauses == 1 ? " pause\n" : " pauses\n");
    }
    return text;
}

}  // namespace Quolin::Host
