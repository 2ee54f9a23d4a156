#pragma once
// ReplayBuffer: capture-record's replay buffer (--replay). It holds the ring of encoded
// packets (Proc::PacketRing, a packet output of an encoder), and saves the last --replay
// seconds of it into a new file when asked: replay-YYYY-MM-DD_HH-MM-SS.mkv (.mp3 for sound
// alone) in --replay-dir, claimed exclusively, so that nothing is ever overwritten (a name
// taken goes on to -2, -3 ...). The ring is fed by the encoder of the first file that writes
// what the buffer would write itself (Matroska in the same codecs: a .mkv file, or any file
// with --video-codec h264 or mjpeg; .mp3 for sound alone), else by the streams' own encoding
// (H.264 and AAC), else by an encoding of its own without a file, so that the capture is
// encoded once where it can be. A buffer that shares a file's encoder ends with it, should
// that file fail.
//
//   ReplayBuffer replay(options, post, say, ended);
//   replay.Plan(files, streaming.Encoding());      // before they begin
//   ... replay.Encoding()                          // its own, when it needs one
//   replay.Attach(videoFormat, true);              // before Source() begins: the ring
//   replay.Started();                              // once it has: the container chosen
//   replay.Save(timeShift->Map(GetUpTime()));      // s pressed: up to this moment of the line
//   ...
//   replay.FinishSaves();                          // at the end: every save written and said
//   std::cerr << replay.Summary();
//
// Each save runs on a thread of its own, so that saves may come in quick succession (each
// file complete; what they hold may overlap) and none holds up the capture. A save takes what
// the ring holds of its stretch as it is asked for, then waits, at most SAVE_WAIT, for the
// packets of the moment it was asked for, as the encoders give their pictures a little after
// they come, and writes the last --replay seconds up to that moment, from a key frame
// (PacketRing::Reserve and Complete). A save asked for during a pause takes
// what the encoders have given by then. The path of each saved file is printed on stdout
// once it is complete; a save that fails (the disk is full) removes what it wrote and is said
// in one line, and the buffer goes on.
//
// Threads: the host's main thread calls everything; the saves' threads post their results
// to it, where they are said. The destructor waits for saves still under way, without
// saying anything more.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "host/Options.h"
#include "host/OutputFile.h"
#include "host/OutputRecording.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/PacketRing.h"

namespace Quolin::Host {

class ReplayBuffer {
public:
    using Poster = std::function<void(std::function<void()>)>;

    // How long a save waits for the encoders to have given the moment it was asked for.
    static constexpr std::chrono::milliseconds SAVE_WAIT{5000};

    // options must outlive the object; post runs a call on the main thread later; say
    // writes one line to the user; encodingEnded is called on the main thread once the
    // buffer's own encoding has ended.
    ReplayBuffer(const Options& options, Poster post, std::function<void(const std::string&)> say,
                 std::function<void(OutputRecording&)> encodingEnded);
    ~ReplayBuffer();
    ReplayBuffer(const ReplayBuffer&) = delete;
    ReplayBuffer& operator=(const ReplayBuffer&) = delete;

    // The bytes the ring may hold when --replay-memory does not say: what --replay seconds
    // take, and two more, at a generous rate for pictures of that size and rate (null: none)
    // and for the sound.
    static long long DefaultMemory(long long seconds, const Proc::IFormatCodecVideo* video, bool audio);

    // Chooses what feeds the ring among files (the first that fits) and streams (the streams'
    // own encoding, or null), or makes an encoding of the buffer's own. Before they begin.
    void Plan(const std::vector<std::unique_ptr<OutputRecording>>& files, OutputRecording* streams);
    // The buffer's own encoding; null when another feeds it.
    OutputRecording* Encoding() { return encoding.get(); }
    const OutputRecording* Encoding() const { return encoding.get(); }
    // What feeds the ring (after Plan).
    const OutputRecording* Source() const { return source; }
    // Makes the ring for the source's pictures of video's format (null: none) and sound, and
    // gives it to the source's encoder. Once, before the source begins.
    void Attach(const Proc::IFormatCodecVideo* video, bool audio);
    // Once the source has begun: what saves write is the container its encoder chose.
    void Started();

    // Saves the last --replay seconds up to moment (us on the recording's line;
    // PacketRing::NO_END: as far as the encoders have come).
    void Save(long long moment);
    // Waits for every save under way and says how each went.
    void FinishSaves();
    // Says how each save that is done went, and leaves those under way as written so far
    // (their parts named): the process is about to end without waiting.
    void Abandon();

    int FailedCount() const { return failed; }
    // "  replay 12.0 s 9.3 MB": what the ring holds, for the progress line; empty before it exists.
    std::string ProgressText() const;
    // Lines, each ended: what the ring held at the end and at most, and the saves.
    std::string Summary() const;

private:
    struct Saving {
        explicit Saving(OutputFile file) : file(std::move(file)) {}
        OutputFile file;
        std::thread thread;
        std::string error;       // set on the thread; empty once written
        long long length = 0;    // us of the file, set on the thread
        std::atomic<bool> done{false};  // the thread has set the two above
        bool reported = false;   // main thread
    };

    // On the save's own thread.
    void Write(Saving& saving, const boost::intrusive_ptr<Core::IDataOutput>& output, const std::string& format,
               Proc::PacketRing::Snapshot& snapshot) const;
    // Main thread: the save is done; says how it went, once.
    void Report(Saving& saving);

    const Options& options;
    const Poster post;
    const std::function<void(const std::string&)> say;
    const std::function<void(OutputRecording&)> encodingEnded;
    std::unique_ptr<OutputRecording> encoding;  // the buffer's own; null when another feeds it
    OutputRecording* source = nullptr;          // what feeds the ring
    boost::intrusive_ptr<Proc::PacketRing> ring;
    std::string extension = "mkv";
    std::string formatName;  // of extension
    std::vector<std::unique_ptr<Saving>> saves;
    int saved = 0;
    int failed = 0;
};

}  // namespace Quolin::Host
