#include "tests/host/Probe.h"

#include <cstdlib>
#include <sstream>

#include "tests/backend/support/Processes.h"

namespace Quolin::Test {

namespace {

double Number(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? 0 : value;
}

}  // namespace

Probe Probe::Of(const std::string& path)
{
    const ProcessResult result = RunProcess(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "format=format_name,duration:stream=codec_type,codec_name,pix_fmt,width,height,sample_rate,channels,"
         "start_time,duration,nb_read_frames",
         "-of", "default=noprint_wrappers=0", path});
    Probe probe;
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
            stream = &probe.streams.back();
            continue;
        }
        if (line == "[FORMAT]") inFormat = true;
        if (line.empty() || line[0] == '[') {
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

const Probe::Stream* Probe::Find(const std::string& type) const
{
    for (const Stream& stream : streams) {
        if (stream.type == type) return &stream;
    }
    return nullptr;
}

double LastPacketTime(const std::string& path, const std::string& type)
{
    const ProcessResult result = RunProcess({"ffprobe", "-v", "quiet", "-select_streams", type == "video" ? "v" : "a",
                                             "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
    double last = -1;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "N/A") last = std::max(last, Number(line));
    }
    return last;
}

std::vector<std::string> PictureHashes(const std::string& path, int count)
{
    const ProcessResult result = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v",
                                             "-frames:v", std::to_string(count), "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // "0,          0,          0,        1,  1382400, 0123456789abcdef..."
        const std::string::size_type comma = line.rfind(',');
        if (comma != std::string::npos) hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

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

std::string Discovered(const std::string& path)
{
    const ProcessResult result = RunProcess({"gst-discoverer-1.0", path});
    return result.out + result.err;
}

}  // namespace Quolin::Test
