#pragma once
// The recorder's progress line and summary, in the terms of ffmpeg's tool: pictures and
// sound apart, the frame rate achieved, the size and bit rate of the file, and the peak
// level of the sound in dBFS (so that a silent microphone shows at once).
//
//   RecordingFigures figures;   // filled from the recorded streams and the file
//   std::cerr << ProgressLine(figures) << "\n";
//   std::cerr << SummaryText(figures, "talk.mkv");
//
//      2.5 s  video 75 frames 30.0 fps  audio 125 frames peak -12.0 dBFS  1.23 MB 3940 kbit/s
//      2.5 s  paused  video 75 frames 30.0 fps  ...
//      2.5 s  finishing  video 75 frames 30.0 fps  ...
//
//   capture-record: 5.00 s, 2.26 MB, 3707 kbit/s in talk.mkv
//     video: 150 frames, 0 skipped, 0 filler, 0.00 s filled, 0 repeated, 29.97 fps
//     audio: 5.00 s (240000 samples), 0 skipped, 0 filler, 0.00 s filled, peak -12.0 dBFS
//     paused: 8.00 s in 1 pause
//
// With several sound sources each one's peak follows the sound's on the progress line, and the
// summary gives each one's seconds and peak, and where its device went away:
//
//      2.5 s  video 75 frames 30.0 fps  audio 125 frames peak -6.0 dBFS [mic -12.0, desktop -inf]  ...
//     audio: 250 frames, 0 skipped, 0 filler, 0.00 s filled, peak -6.0 dBFS
//       pulse:mic: 5.00 s, peak -12.0 dBFS
//       desktop: 3.20 s, peak -20.5 dBFS, went away at 3.20 s
//
// Fillers are the frames a capture stream made up while its source was silent (a stall);
// "filled" is how long they last together, with the slots of a constant frame rate that
// repeat the picture before them ("repeated": in place of pictures lost, or of the end of a
// stream that stopped short of it). The pictures skipped are those the file lacks. The times
// are those recorded: a paused stretch counts in none of them, only in the paused line
// (given once there was a pause).
//
// Threads: none of its own; pure functions.

#include <string>
#include <vector>

#include "platform/foundation/Rational.h"

namespace Quolin::Host {

struct StreamFigures {
    bool present = false;
    long long frames = 0;    // passed on to the encoder, fillers included
    long long skipped = 0;   // dropped before the encoder: pictures the file lacks
    long long fillers = 0;
    long long filled = 0;    // us that the fillers last
    long long recorded = 0;  // us: the end of the last frame passed on
    long long repeated = 0;  // video: slots that repeat the picture before them
    Core::Rational rate{0};  // video: the file's frame rate; 0: none known (the achieved one is shown)
    long long samples = 0;   // audio: the samples passed on, at sampleRate
    int sampleRate = 0;      // audio: 0 when unknown (the frames are given instead)
};

// One of several sound sources (--audio given more than once).
struct SourceFigures {
    std::string name;        // the device as given: in the summary
    std::string label;       // a short name for the progress line
    long long recorded = 0;  // us of its own sound (fillers left out)
    float peak = 0;          // as audioPeak, of its sound before its gain
    long long lostAt = -1;   // us on the recording's line where its device went away; -1: it did not
};

struct RecordingFigures {
    StreamFigures video;
    StreamFigures audio;
    float audioPeak = 0;   // fraction of full scale: over the last second in the progress line,
                           // over the whole recording in the summary
    long long bytes = 0;   // the file's size
    long long length = 0;  // us: how long the recording is so far; in the summary, the file's length
    int pauses = 0;        // pauses begun
    long long paused = 0;  // us the recording has been paused, together
    bool pausedNow = false;
    bool finishing = false;  // stopped: the files are being finished
    std::vector<SourceFigures> sources;  // with several sound sources: each one's, in order
};

// One line, without its end.
std::string ProgressLine(const RecordingFigures& figures);
// Lines, each ended: the file's length, size and bit rate, then one line per stream.
std::string SummaryText(const RecordingFigures& figures, const std::string& path);

}  // namespace Quolin::Host
