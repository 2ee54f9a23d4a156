#pragma once
// ReplayBuffer: capture-record's replay buffer (--replay). It holds the ring of encoded
// packets that an output's encoder fills (the recording's own, or one that encodes for the
// ring alone), and saves the last --replay seconds of it into a new file when asked:
// replay-YYYY-MM-DD_HH-MM-SS.mkv (.mp3 for sound alone) in --replay-dir, claimed
// exclusively, so that nothing is ever overwritten (a name taken goes on to -2, -3 ...).
//
//   ReplayBuffer replay(options, post, say);
//   output.KeepIn(replay.MakeRing(videoFormat));   // once the streams' format is known
//   output.Begin(...);
//   replay.SetContainer(output.Extension());       // the container the encoder chose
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
#include "platform/media/IFormatCodec.h"
#include "platform/media/PacketRing.h"

namespace Quolin::Host {

class ReplayBuffer {
public:
    using Poster = std::function<void(std::function<void()>)>;

    // How long a save waits for the encoders to have given the moment it was asked for.
    static constexpr std::chrono::milliseconds SAVE_WAIT{5000};

    // options must outlive the object; post runs a call on the main thread later; say
    // writes one line to the user.
    ReplayBuffer(const Options& options, Poster post, std::function<void(const std::string&)> say);
    ~ReplayBuffer();
    ReplayBuffer(const ReplayBuffer&) = delete;
    ReplayBuffer& operator=(const ReplayBuffer&) = delete;

    // The bytes the ring may hold when --replay-memory does not say: what --replay seconds
    // take, and two more, at a generous rate for pictures of that size and rate (null: none)
    // and for the sound.
    static long long DefaultMemory(long long seconds, const Proc::IFormatCodecVideo* video, bool audio);

    // Makes the ring for pictures of video's format (null: sound alone); once.
    const boost::intrusive_ptr<Proc::PacketRing>& MakeRing(const Proc::IFormatCodecVideo* video, bool audio);
    const boost::intrusive_ptr<Proc::PacketRing>& Ring() const { return ring; }
    // The container the ring's encoder chose, by its extension ("mkv", "mp3"): what saves write.
    void SetContainer(const std::string& extension);

    // Saves the last --replay seconds up to moment (us on the recording's line;
    // PacketRing::NO_END: as far as the encoders have come).
    void Save(long long moment);
    // Waits for every save under way and says how each went.
    void FinishSaves();

    int SavedCount() const { return saved; }
    int FailedCount() const { return failed; }
    // "replay 12.0 s 9.3 MB": what the ring holds, for the progress line; empty before it exists.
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
    boost::intrusive_ptr<Proc::PacketRing> ring;
    std::string extension = "mkv";
    std::string formatName;  // of extension
    std::vector<std::unique_ptr<Saving>> saves;
    int saved = 0;
    int failed = 0;
};

}  // namespace Quolin::Host
