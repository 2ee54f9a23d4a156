#pragma once
// Checks of written media files with FFmpeg's own tools, and a recorder of processing
// reports.
//
//   TempDir dir;
//   ProbeResult probe = Probe(dir.File("out.mkv"));
//   EXPECT_EQ(probe.Stream("video").at("codec_name"), "h264");
//   EXPECT_EQ(DecodeErrors(dir.File("out.mkv")), "");

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/IStreamProcessor.h"
#include "tests/support/FFmpegTools.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {

// What ffprobe says about a file: the format's fields and each stream's, by name
// (format_name, duration; codec_type, codec_name, pix_fmt, width, height, sample_rate,
// channels, nb_read_frames, duration, start_time).
struct ProbeResult {
    std::map<std::string, std::string> format;
    std::vector<std::map<std::string, std::string>> streams;

    // The first stream of codecType ("audio", "video"); an empty map when there is none.
    std::map<std::string, std::string> Stream(const std::string& codecType) const;
};

ProbeResult Probe(const std::string& file);
// Samples (per channel) of the file's first audio stream, decoded.
long long DecodedAudioSamples(const std::string& file);
// Time of the end of the last decodable video frame, in seconds.
double DecodedVideoEnd(const std::string& file);
// Times of the decoded video frames, in seconds, in order.
std::vector<double> DecodedVideoTimes(const std::string& file);
// The MD5 of each decoded picture, in order.
std::vector<std::string> DecodedPictureHashes(const std::string& file);
// The length GStreamer finds for the file (gst-discoverer-1.0), in seconds; what players
// built on it show. Throws std::runtime_error when it finds none.
double DiscoveredDuration(const std::string& file);
std::string ReadFileBytes(const std::string& file);

// Records the reports of a processor; waits for its end.
class EventRecorder : public Proc::IProcessingEvents {
public:
    void OnError(std::exception_ptr error) override;
    void OnStarted() override { Add("started"); }
    void OnProgress(long long duration, long long bytes) override;
    void OnStreamEnded(int streamIndex, long long frames) override;
    void OnStopping() override { Add("stopping"); }
    void OnFinished() override { Add("finished"); }

    // Waits until "finished" or "error" has come; false after timeout.
    bool WaitForEnd(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until report has come (or the end); false after timeout.
    bool WaitFor(const std::string& report, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until at least count progress reports have come (or the end); false after timeout.
    bool WaitForProgress(int count, std::chrono::seconds timeout = std::chrono::seconds(60));
    std::vector<std::string> Reports() const;
    // The reports in order, with runs of "progress" folded into one.
    std::vector<std::string> Sequence() const;
    bool Ended() const;
    std::exception_ptr Error() const;
    std::string ErrorText() const;
    long long LastDuration() const;
    long long LastBytes() const;
    // The bytes of every progress report, in order.
    std::vector<long long> ProgressBytes() const;
    std::map<int, long long> StreamFrames() const;

protected:
    void Add(const std::string& report);

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;    // guarded by mutex
    std::exception_ptr error;            // guarded by mutex
    int progressCount = 0;               // guarded by mutex
    long long lastDuration = 0;          // guarded by mutex
    long long lastBytes = 0;             // guarded by mutex
    std::vector<long long> progressBytes;  // guarded by mutex
    std::map<int, long long> streamFrames;  // guarded by mutex
};

}  // namespace Quolin::Test
