/*
 * Measures media files for the tests by running ffprobe, ffmpeg and gst-discoverer-1.0 as child
 * processes and parsing the text or raw samples they print. Probe::Of gathers the facts about
 * container and streams; the free functions each run their own command for one measurement, from
 * picture hashes to the phase of a tone. Nothing is cached or shared between calls, so each call
 * reads the file anew. Only Probe::Of looks at an exit status: elsewhere a tool that fails shows
 * up as an empty list, a -1, a 0 or a default value.
 */
#include "tests/host/Probe.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "tests/backend/support/Processes.h"

namespace Quolin::Test {

namespace {

// Reads the number at the front of text and ignores what follows it. Text with no number in front,
// such as ffprobe's "N/A", gives 0, so a caller can't tell that from a real 0.
double Number(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? 0 : value;
}

}  // namespace

// Parses ffprobe's sectioned key=value output in one pass, with the current section deciding where
// a key goes. That matters for duration, which both a stream and the container have. -count_frames
// makes ffprobe decode the whole file, so nb_read_frames is a real count rather than a header's
// claim, at a cost that grows with the file's length.
Probe Probe::Of(const std::string& path)
{
    const ProcessResult result = RunProcess(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "format=format_name,duration:stream=codec_type,codec_name,pix_fmt,width,height,sample_rate,channels,"
         "start_time,duration,nb_read_frames",
         "-of", "default=noprint_wrappers=0", path});
    Probe probe;
    // On failure only error is filled in from the tool's stderr; streams stays empty, so Find
    // gives null.
    if (result.ExitCode() != 0) {
        probe.error = result.err;
        return probe;
    }
    std::istringstream lines(result.out);
    Stream* stream = nullptr;
    bool inFormat = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]") {
            probe.streams.emplace_back();
            // Points into the vector, which may move its elements when it grows. That is harmless
            // here because the pointer is set again after every emplace_back.
            stream = &probe.streams.back();
            continue;
        }
        if (line == "[FORMAT]") inFormat = true;
        if (line.empty() || line[0] == '[') {
            // Closing the section keeps later lines from being written into this stream.
            if (line == "[/STREAM]") stream = nullptr;
            continue;
        }
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (stream) {
            if (key == "codec_type") stream->type = value;
            if (key == "codec_name") stream->codec = value;
            if (key == "pix_fmt") stream->pixelFormat = value;
            if (key == "width") stream->width = static_cast<int>(Number(value));
            if (key == "height") stream->height = static_cast<int>(Number(value));
            if (key == "sample_rate") stream->sampleRate = static_cast<int>(Number(value));
            if (key == "channels") stream->channels = static_cast<int>(Number(value));
            if (key == "start_time") stream->start = Number(value);
            if (key == "duration") stream->duration = Number(value);
            if (key == "nb_read_frames") stream->frames = static_cast<long long>(Number(value));
        } else if (inFormat) {
            if (key == "format_name") probe.format = value;
            if (key == "duration") probe.duration = Number(value);
        }
    }
    return probe;
}

// Gives the first stream of that type, or null if there is none. The pointer is into this Probe's
// own vector, so the Probe must outlive it: don't call this on a temporary and keep the result.
const Probe::Stream* Probe::Find(const std::string& type) const
{
    for (const Stream& stream : streams) {
        if (stream.type == type) return &stream;
    }
    return nullptr;
}

// Any type other than "video" selects the sound. The result is -1 when no packet has a time.
double LastPacketTime(const std::string& path, const std::string& type)
{
    const ProcessResult result = RunProcess({"ffprobe", "-v", "quiet", "-select_streams", type == "video" ? "v" : "a",
                                             "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
    double last = -1;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Packets come in decoding order, so with reordered pictures the last line need not hold
        // the latest time: 0, 0.12, 0.04, 0.08 must give 0.12.
        if (!line.empty() && line != "N/A") last = std::max(last, Number(line));
    }
    return last;
}

// A negative count means all pictures, and an empty pixelFormat hashes them as ffmpeg decodes
// them. Hashes cover the raw bytes, so two lists compare only if their pixel formats agree.
std::vector<std::string> PictureHashes(const std::string& path, int count, double from, const std::string& pixelFormat)
{
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error"};
    // Placed before -i, -ss seeks in the input, so the count below starts from that point.
    if (from > 0) command.insert(command.end(), {"-ss", std::to_string(from)});
    command.insert(command.end(), {"-i", path, "-map", "0:v"});
    if (count >= 0) command.insert(command.end(), {"-frames:v", std::to_string(count)});
    if (!pixelFormat.empty()) command.insert(command.end(), {"-pix_fmt", pixelFormat});
    command.insert(command.end(), {"-f", "framemd5", "-"});
    const ProcessResult result = RunProcess(command);
    std::vector<std::string> hashes;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // "0,          0,          0,        1,  1382400, 0123456789abcdef..."
        const std::string::size_type comma = line.rfind(',');
        // Skips the comma and the one space after it, leaving the bare hash.
        if (comma != std::string::npos) hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

std::vector<double> PictureTimes(const std::string& path)
{
    const ProcessResult result = RunProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "frame=pts_time", "-of", "csv=p=0", path});
    std::vector<double> times;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) times.push_back(Number(line));
    }
    return times;
}

// Adds up the samples per channel of the decoded frames, so it measures sound that is there, not a
// stated duration. The sound must be at 48000 Hz: 100 frames of 1024 samples give 102400 / 48000,
// about 2.13 seconds.
double SoundLength(const std::string& path)
{
    const ProcessResult result = RunProcess({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                             "frame=nb_samples", "-of", "csv=p=0", path});
    long long samples = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) samples += std::atoll(line.c_str());
    return static_cast<double>(samples) / 48000;
}

// Numbers each picture of the file by exact hash against the first among pictures of the test
// pattern, with -1 for one that matches none. A single changed pixel breaks a match, so this suits
// lossless video; PatternStretch tolerates loss.
std::vector<long long> PatternNumbers(const std::string& path, int width, int height, int rate, int among)
{
    const std::string pattern = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=" + std::to_string(rate) + ",format=bgra";
    const ProcessResult reference =
        RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", pattern, "-frames:v",
                    std::to_string(among), "-pix_fmt", "bgra", "-f", "framemd5", "-"});
    std::map<std::string, long long> numbers;
    std::istringstream lines(reference.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The map's size before insertion is the picture's number, from 0. This relies on the
        // pattern's pictures all differing, since a repeated hash adds no entry.
        numbers.emplace(line.substr(line.rfind(',') + 2), static_cast<long long>(numbers.size()));
    }
    std::vector<long long> found;
    for (const std::string& hash : PictureHashes(path, -1, 0, "bgra")) {
        const auto number = numbers.find(hash);
        found.push_back(number == numbers.end() ? -1 : number->second);
    }
    return found;
}

// Finds which pattern pictures the file's first and last pictures resemble most. A nearest one
// always exists, so among must reach past the last picture expected, or a later one is matched to
// a wrong number. If either side has no pictures, the span keeps its defaults.
PatternSpan PatternStretch(const std::string& path, int width, int height, int rate, int among)
{
    // Small grey copies keep the comparison cheap; the pattern's moving shapes and counter
    // tell its pictures apart all the same.
    constexpr int SMALL_WIDTH = 160, SMALL_HEIGHT = 120;
    // Grey takes one byte a pixel, so a picture is 160 * 120 = 19200 bytes, and dividing the
    // output's size by that counts the whole pictures.
    constexpr size_t PICTURE = static_cast<size_t>(SMALL_WIDTH) * SMALL_HEIGHT;
    const std::string small = "scale=" + std::to_string(SMALL_WIDTH) + ":" + std::to_string(SMALL_HEIGHT) + ",format=gray";
    const std::string pattern = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=" + std::to_string(rate);
    const ProcessResult reference = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", pattern,
                                                "-frames:v", std::to_string(among), "-vf", small, "-f", "rawvideo", "-"});
    const ProcessResult file =
        RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-vf", small, "-f", "rawvideo", "-"});
    const size_t pictures = file.out.size() / PICTURE, references = reference.out.size() / PICTURE;
    PatternSpan span;
    if (pictures == 0 || references == 0) return span;
    auto nearest = [&](size_t picture) {
        // Read as unsigned because plain char may be signed, which would turn bright pixels into
        // negative values.
        const auto* seen = reinterpret_cast<const unsigned char*>(file.out.data() + picture * PICTURE);
        long long best = -1, bestDifference = 0;
        for (size_t number = 0; number < references; ++number) {
            const auto* drawn = reinterpret_cast<const unsigned char*>(reference.out.data() + number * PICTURE);
            long long difference = 0;
            for (size_t i = 0; i < PICTURE; ++i) difference += std::abs(int(seen[i]) - int(drawn[i]));
            // The strict comparison gives a tie to the lower number.
            if (best < 0 || difference < bestDifference) {
                best = static_cast<long long>(number);
                bestDifference = difference;
            }
        }
        return best;
    };
    span.first = nearest(0);
    span.last = nearest(pictures - 1);
    return span;
}

// Correlates one channel with a sine and a cosine of the given frequency over from <= time < to,
// and returns radians between -pi and pi. The stretch should span whole periods, or the cross
// terms don't cancel and the phase shifts. channel must be 0 or 1, as the sound is decoded to two
// channels. Without sound the result is 0.
double SinePhase(const std::string& path, int channel, double frequency, double from, double to)
{
    constexpr int RATE = 48000, CHANNELS = 2;
    const Probe probe = Probe::Of(path);
    const Probe::Stream* audio = probe.Find("audio");
    if (!audio) return 0;
    const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f",
                                              "f32le", "-ac", std::to_string(CHANNELS), "-ar", std::to_string(RATE), "-"});
    const size_t frames = decoded.out.size() / (sizeof(float) * CHANNELS);
    // y = A sin(wt + phase) gives sums of A N/2 cos(phase) against sin(wt), A N/2 sin(phase) against cos(wt).
    double withSine = 0, withCosine = 0;
    const double omega = 2 * M_PI * frequency;
    for (size_t i = 0; i < frames; ++i) {
        // Adding the stream's start puts the phase on the file's timeline, so a late start isn't
        // mistaken for a shift of the tone.
        const double time = audio->start + static_cast<double>(i) / RATE;
        if (time < from || time >= to) continue;
        float sample;
        // Samples are interleaved: frame 3 of channel 1 is float 3 * 2 + 1 = 7, at byte 28. The
        // copy avoids reading a float through a char buffer.
        std::memcpy(&sample, decoded.out.data() + (i * CHANNELS + static_cast<size_t>(channel)) * sizeof(float), sizeof sample);
        withSine += sample * std::sin(omega * time);
        withCosine += sample * std::cos(omega * time);
    }
    // The common factor A N/2 drops out, so loudness has no effect. A pure cosine leaves withSine
    // near 0 and gives pi/2.
    return std::atan2(withCosine, withSine);
}

// Gives the highest average luma of any one picture, or -1 if none was measured. The filter prints
// its values to stdout, while the null output discards the pictures.
double BrightestPicture(const std::string& path)
{
    const ProcessResult result =
        RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-vf",
                    "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    double brightest = -1;
    std::istringstream lines(result.out);
    const std::string key = "lavfi.signalstats.YAVG=";
    for (std::string line; std::getline(lines, line);) {
        const std::string::size_type found = line.find(key);
        if (found != std::string::npos) brightest = std::max(brightest, Number(line.substr(found + key.size())));
    }
    return brightest;
}

// Returns the tool's stdout followed by its stderr, so complaints are in the text a test searches.
std::string Discovered(const std::string& path)
{
    const ProcessResult result = RunProcess({"gst-discoverer-1.0", path});
    return result.out + result.err;
}

}  // namespace Quolin::Test
