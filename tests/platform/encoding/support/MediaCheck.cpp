/*
 * Runs ffprobe, ffmpeg and gst-discoverer-1.0 on a media file and turns their text output into
 * maps, numbers and lists that a test can compare. The second half is a recorder that a processor
 * reports to and a test waits on. Its handlers store their values under the mutex and then append
 * a report through Add(), which wakes the waiting calls. The getters return copies taken under the
 * same mutex, so a test may read while reports still arrive.
 */
#include "tests/platform/encoding/support/MediaCheck.h"


#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Quolin::Test {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, just
// as an empty file does.
std::string ReadFileBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> ProbeResult::Stream(const std::string& codecType) const
{
    for (const auto& stream : streams) {
        auto type = stream.find("codec_type");
        if (type != stream.end() && type->second == codecType) return stream;
    }
    return {};
}

ProbeResult Probe(const std::string& file)
{
    // One line a section: "format|format_name=...|duration=..." or "stream|index=0|...".
    const std::string output = RunCommand(
        "ffprobe -v error -count_frames -show_entries "
        "format=format_name,duration:stream=codec_type,codec_name,pix_fmt,width,height,sample_rate,channels,"
        "nb_read_frames,nb_frames,duration,start_time -of compact=p=1:nk=0 " +
        Quote(file));
    ProbeResult result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        std::string section, part;
        std::getline(parts, section, '|');
        while (std::getline(parts, part, '|')) {
            // Splits at the first equals sign, so a value may itself contain one. A part without
            // any is dropped.
            const size_t equals = part.find('=');
            if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
        }
        if (section == "format") result.format = fields;
        if (section == "stream") result.streams.push_back(fields);
    }
    return result;
}

// Mixing down to one channel of 16-bit samples makes two bytes stand for one sample per channel,
// whatever the source layout: 192000 bytes give 96000.
long long DecodedAudioSamples(const std::string& file)
{
    const std::string bytes =
        RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a:0 -ac 1 -f s16le - 2>/dev/null | wc -c");
    return std::stoll(bytes) / 2;
}

double DecodedVideoEnd(const std::string& file)
{
    // Each decoded frame's time and duration; the largest end.
    const std::string output = RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,pkt_duration_time "
                                          "-of csv=p=0 " + Quote(file));
    std::istringstream lines(output);
    std::string line;
    double end = 0.0;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        // A line whose time or duration is not a number throws before end is updated, so it is
        // skipped whole. With no usable line the result stays 0.
        try {
            const double time = std::stod(line.substr(0, comma));
            const double duration = comma == std::string::npos ? 0.0 : std::stod(line.substr(comma + 1));
            // The maximum is kept rather than the last line, so the result does not depend on the
            // order of the frames.
            end = std::max(end, time + duration);
        } catch (const std::exception&) {
        }
    }
    return end;
}

std::vector<double> DecodedVideoTimes(const std::string& file)
{
    const std::string output =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + Quote(file));
    std::istringstream lines(output);
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        // Here a line that does not start with a number throws to the caller. Text after the
        // number, such as a trailing comma, is ignored.
        if (!line.empty()) times.push_back(std::stod(line));
    }
    return times;
}

std::vector<std::string> DecodedPictureHashes(const std::string& file)
{
    // "0,          0,          0,        1,   230400, 9f6ea2ba63b4b4a0e8e1a3c4d1f0e0a1"
    const std::string output = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v:0 -f framemd5 -");
    std::istringstream lines(output);
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Keeps the text after the last comma as it stands, including the space seen in the sample
        // line above.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

double DiscoveredDuration(const std::string& file)
{
    // "  Duration: 0:00:03.002000000"
    const std::string output = RunCommand("gst-discoverer-1.0 " + Quote(file) + " 2>&1");
    const size_t label = output.find("Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0.0;
    if (label == std::string::npos ||
        std::sscanf(output.c_str() + label, "Duration: %d:%d:%lf", &hours, &minutes, &seconds) != 3) {
        throw std::runtime_error("gst-discoverer-1.0 finds no length in " + file + ": " + output);
    }
    // For example, 1:02:03.5 gives 3600 + 120 + 3.5 = 3723.5.
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Takes the mutex itself, and the mutex is not recursive, so a handler must release its own lock
// before calling this.
void EventRecorder::Add(const std::string& report)
{
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(report);
    changed.notify_all();
}

void EventRecorder::OnError(std::exception_ptr newError)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = newError;
    }
    Add("error");
}

void EventRecorder::OnProgress(long long duration, long long bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++progressCount;
        lastDuration = duration;
        lastBytes = bytes;
        progressBytes.push_back(bytes);
    }
    // This also wakes WaitForProgress(), whose counter was raised in the block above.
    Add("progress");
}

void EventRecorder::OnStreamEnded(int streamIndex, long long frames)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        streamFrames[streamIndex] = frames;
    }
    // The index is part of the report, so WaitFor("ended 1") waits for one particular stream.
    Add("ended " + std::to_string(streamIndex));
}

bool EventRecorder::WaitForEnd(std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        // The last report decides, so the end is recognised as long as nothing is recorded after
        // it.
        return !reports.empty() && (reports.back() == "finished" || reports.back() == "error");
    });
}

// True can also mean that processing ended without the report; look in Reports() to tell the two
// apart.
bool EventRecorder::WaitFor(const std::string& report, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return std::find(reports.begin(), reports.end(), report) != reports.end() ||
               (!reports.empty() && (reports.back() == "finished" || reports.back() == "error"));
    });
}

bool EventRecorder::WaitForProgress(int count, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return progressCount >= count ||
               (!reports.empty() && (reports.back() == "finished" || reports.back() == "error"));
    });
}

std::vector<std::string> EventRecorder::Reports() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
}

// started, progress, progress, ended 0, progress becomes started, progress, ended 0, progress: a
// run is folded, but progress after another report stays. Reports() does the locking, so none is
// held here.
std::vector<std::string> EventRecorder::Sequence() const
{
    std::vector<std::string> folded;
    for (const std::string& report : Reports()) {
        if (report == "progress" && !folded.empty() && folded.back() == "progress") continue;
        folded.push_back(report);
    }
    return folded;
}

bool EventRecorder::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !reports.empty() && (reports.back() == "finished" || reports.back() == "error");
}

std::exception_ptr EventRecorder::Error() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

std::string EventRecorder::ErrorText() const
{
    // Works on a copy of the pointer, so the mutex is free during the rethrow, which is needed to
    // reach the message. No error gives an empty text, and a type not derived from std::exception
    // gives "?".
    const std::exception_ptr failure = Error();
    if (!failure) return std::string();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "?";
    }
}

long long EventRecorder::LastDuration() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastDuration;
}

std::vector<long long> EventRecorder::ProgressBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return progressBytes;
}

long long EventRecorder::LastBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastBytes;
}

std::map<int, long long> EventRecorder::StreamFrames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamFrames;
}

}  // namespace Quolin::Test
