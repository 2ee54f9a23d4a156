#pragma once
// Streaming: the live streams of a recording (each --output srt://... or rtmp://...), beside
// its files. Each is a network output of the platform's (Proc::NetworkOutput), fed with the
// packets of an encoder: of the first file whose encoder writes what a stream carries (H.264
// and AAC: a .mkv file, or any file with --video-codec h264), so that the capture is encoded
// once; without such a file, of an encoding of the streams' own (an OutputRecording without
// a file). A stream that shares a file's encoder ends with it, should that file fail.
//
//   Streaming streaming(options, post, say);
//   streaming.Plan(files);                 // before they begin
//   ... streaming.Encoding()               // the streams' own, when they need one
//   streaming.Tick();                      // with each progress line: news said
//   line += streaming.ProgressText();      // "  srt live 4120 kbit/s"
//   streaming.Finish(summary);             // the end: each stream's summary
//
// What a stream goes through is said once each time, in one line: a connection that cannot
// be made or is lost ("srt: connection lost (...); retrying"), its return ("srt: live again
// after 3.1 s"), and what a link too slow made it drop ("srt: 3.2 s dropped, link too slow"),
// once that has stopped. Its URL shows masked everywhere (rtmp://host/app/****).
//
// Threads: the main thread (the host's Qt event loop) does everything; the outputs' reports
// come on their sending threads and are posted to it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "host/Options.h"
#include "host/OutputRecording.h"
#include "platform/media/NetworkOutput.h"

namespace Quolin::Host {

class Streaming {
public:
    // say: one line on stderr (the recorder's). post: runs a call on the main thread, later.
    Streaming(const Options& options, OutputRecording::Poster post, std::function<void(const std::string&)> say,
              std::function<void(OutputRecording&)> encodingEnded);
    // Closes every stream: each sends what it still has for at most a second.
    ~Streaming();
    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

    bool Empty() const { return streams.empty(); }
    // Gives the streams to the first of files that can feed them, or to an encoding of their
    // own (Encoding). Before the files begin.
    void Plan(const std::vector<std::unique_ptr<OutputRecording>>& files);
    // The streams' own encoding; null when a file feeds them or there are none.
    OutputRecording* Encoding() { return encoding.get(); }
    const OutputRecording* Encoding() const { return encoding.get(); }

    // Says the news that has come since the last call.
    void Tick();
    // Each stream's state, bit rate and drops, for the progress line; empty without streams.
    std::string ProgressText() const;
    // After the encoders have ended: waits for each stream to send what it still has (a
    // second at most), says what it never could and adds each stream's summary to summary.
    // False when a stream sent nothing at all.
    bool Finish(std::string& summary);

private:
    struct Stream;

    const Options& options;
    const OutputRecording::Poster post;
    const std::function<void(const std::string&)> say;
    std::vector<std::unique_ptr<Stream>> streams;
    std::unique_ptr<OutputRecording> encoding;
};

// Overwrites, in place, the secrets of every stream URL among the arguments with '*', so that
// other users do not read them in the process's command line (/proc/PID/cmdline, ps). Call
// once the options are read.
void HideStreamSecrets(int argc, char** argv);

}  // namespace Quolin::Host
