#pragma once
// What ffprobe says about a media file (DecodeErrors, whether FFmpeg decodes it without a
// word, comes with FFmpegTools.h), and what GStreamer's discoverer says.
//
//   const Probe probe = Probe::Of(path);
//   EXPECT_EQ(probe.format, "matroska,webm");
//   const Probe::Stream* video = probe.Find("video");

#include <string>
#include <vector>

#include "tests/support/FFmpegTools.h"

namespace Quolin::Test {

struct Probe {
    struct Stream {
        std::string type;   // codec_type: video, audio
        std::string codec;  // codec_name: h264, aac, qtrle, mp3
        std::string pixelFormat;
        int width = 0;
        int height = 0;
        int sampleRate = 0;
        int channels = 0;
        double start = 0;      // start_time, s
        double duration = 0;   // s; 0 when the container does not say
        long long frames = 0;  // counted by decoding
    };

    std::string format;   // format_name
    double duration = 0;  // s
    std::vector<Stream> streams;
    std::string error;  // what ffprobe said when it failed

    static Probe Of(const std::string& path);
    const Stream* Find(const std::string& type) const;
};

// The presentation time (s) of the last packet of the stream of type in the file, as ffprobe
// reads the packets; -1 when it finds none.
double LastPacketTime(const std::string& path, const std::string& type);

// The MD5 of each decoded picture shown from second from on, count of them (-1: all), in
// order; of the pictures as they decode, or converted to pixelFormat.
std::vector<std::string> PictureHashes(const std::string& path, int count, double from = 0,
                                       const std::string& pixelFormat = "");
// The presentation times (s) of the file's pictures, in order.
std::vector<double> PictureTimes(const std::string& path);
// How long the decoded sound lasts (s): its samples counted, at 48 kHz.
double SoundLength(const std::string& path);
// Which picture of FFmpeg's testsrc2 pattern of that size and rate (what the test:pattern
// device draws; its pictures depend only on their number) each picture of the file is, by
// comparing them in packed RGB: exact for a lossless file. -1 for one not among the first
// among pictures of the pattern.
std::vector<long long> PatternNumbers(const std::string& path, int width, int height, int rate, int among);
// Which pictures of the test pattern (as PatternNumbers) the first and the last picture of a
// lossy file are most like, among its first among pictures, compared in small grey copies:
// the stretch of the pattern the file holds. {-1, -1} for a file without pictures.
struct PatternSpan {
    long long first = -1;
    long long last = -1;
};
PatternSpan PatternStretch(const std::string& path, int width, int height, int rate, int among);

// The phase (radians, -pi to pi) of a sine of frequency in channel (0: left) of the file's
// sound between seconds from and to, each sample taken at its time in the file.
double SinePhase(const std::string& path, int channel, double frequency, double from, double to);

// The highest mean luma of any picture of the file (0 to 255).
double BrightestPicture(const std::string& path);

// What gst-discoverer-1.0 prints about the file: its container and streams by GStreamer's
// names ("container #0: Quicktime", "video #2: Run-length encoding") and its duration.
std::string Discovered(const std::string& path);

}  // namespace Quolin::Test
