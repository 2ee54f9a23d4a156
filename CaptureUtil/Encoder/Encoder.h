#pragma once
// Encoder: the plug-in's encoder. It picks the container and the codecs from OUTPUT_FORMATS
// by the streams it is given and the encoders this system has, configures the codecs, and
// runs the media framework's stream processor into the file; every report of the processor
// goes on to the host's sink, and an error report also removes the file the encoder made at
// a path (Start, StartWith). A file handed to it as an output (StartOn) is its caller's: the
// encoder writes it and nothing else.
//
//   auto encoder = Encoder::Create(&events);
//   std::string extension;
//   encoder->Start(extension, audio, video, path);   // extension: "mkv", say
//
// Pausing is the time line's (TimeShift::Pause): the capture streams leave the paused stretch
// out and the processor's readers simply wait for frames meanwhile; the encoder keeps the
// line only to pause it.
//
// A container that holds video holds any number of audio tracks (StartTracksOn); one for
// sound alone holds one.
//
// A recording in which every stream ended before its first frame, without a Stop, holds
// nothing a player reads: the processor's OnFinished becomes an OnError that says why (a
// capture stream without a time line, a stream that had ended), and the file is removed as
// for any error. Start refuses at once what it can see: a stream that has ended, a capture
// stream without a time line.
//
// Threads: Start, Stop and RequestStop come from the host, one at a time; the reports run on the
// processor's thread. The time line is set and paused on any thread: timeShiftMutex guards
// the reference, and the line itself is safe from any thread. What a recording's reports
// count (sources) is reset by Start before the new processor reports, and touched by those
// reports alone afterwards.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IEncoder.h"
#include "platform/foundation/Rational.h"
#include "platform/media/IStreamProcessor.h"

namespace Quolin::Grabix {

class Encoder final : public virtual IEncoder, public virtual Core::IRefCountable, public virtual Proc::IProcessingEvents {
public:
    // A container and codecs to write, and what they need.
    struct OutputFormat {
        uint32_t withVideo;            // 1: for a recording with video; 0: sound only
        std::string formatName;        // FORMAT_* of the container
        std::string extension;         // of the file: "mov", "mkv", "mp3", "aac" or "wav"
        std::string audioCodecId;      // CODEC_ID_*
        std::string videoCodecId;      // empty for sound only
        uint8_t needsFlaggedPixelFormat;  // 1: only for pictures in packed RGB (PixFmtDescription::FLAG_PACKED_RGB)
    };
    // In search order: the first row whose codecs this system can encode wins.
    QUOLIN_EXPORT static const std::array<OutputFormat, 6> OUTPUT_FORMATS;

    // A new encoder reporting to events, which the caller keeps alive for the encoder's life.
    // Throws std::invalid_argument for a null events.
    QUOLIN_EXPORT static boost::intrusive_ptr<IEncoder> Create(Proc::IProcessingEvents* events);

    // Whether a row of OUTPUT_FORMATS matches choice for a recording with video or without,
    // whatever encoders this system has: what StartWith refuses with std::invalid_argument.
    QUOLIN_EXPORT static bool Offers(const OutputChoice& choice, bool withVideo);
    // Whether every row that choice allows for a recording with video needs pictures in packed
    // RGB (PixFmtDescription::FLAG_PACKED_RGB), bgra for example: a host can then ask its video
    // device for them. StartWith refuses other pictures for such a choice with
    // std::invalid_argument. False when no row matches.
    QUOLIN_EXPORT static bool NeedsPackedRgb(const OutputChoice& choice);

    // The key-frame interval for a frame rate: the rate truncated to whole frames, at least 5.
    QUOLIN_EXPORT static long long KeyFrameInterval(const Core::Rational& frameRate);

    void Start(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
               const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path) override;
    void StartWith(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                   const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path,
                   const OutputChoice& choice) override;
    void StartOn(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                 const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                 const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice) override;
    void StartTracksOn(std::string& extension, const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
                       const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                       const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice) override;
    void Stop() override;
    void RequestStop() override;
    void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) override;
    void SetPacketOutputs(const std::vector<boost::intrusive_ptr<Proc::IPacketOutput>>& outputs) override;
    void Pause() override;
    void Resume() override;
    bool IsPaused() override;

    void OnError(std::exception_ptr error) override;
    void OnStarted() override;
    void OnProgress(long long duration, long long bytes) override;
    void OnStreamEnded(int streamIndex, long long frames) override;
    void OnStopping() override;
    void OnFinished() override;

private:
    explicit Encoder(Proc::IProcessingEvents* events);
    ~Encoder() override;

    // What the Start operations share: the file is written through output; removeOnError is
    // the path of a file the encoder made, empty for one it was handed. audio: one stream per
    // track.
    void Begin(std::string& extension, const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
               const boost::intrusive_ptr<Proc::IStreamVideo>& video,
               const boost::intrusive_ptr<Core::IDataOutput>& output, const Core::ioPath& removeOnError,
               const OutputChoice& choice);
    // The line, taken under the lock and used after it.
    boost::intrusive_ptr<TimeShift> TimeLine();
    // Why the recording that has finished holds nothing, or empty when it holds something
    // (or was stopped before its first frame).
    std::string NothingRecorded() const;

    // What a recording's reports need to know of one of its streams.
    struct Source {
        std::string kind;                      // "audio", "audio track 2" or "video"
        std::function<bool()> needsTimeShift;  // of a capture stream (holding it); empty otherwise
        long long framesAtEnd = -1;            // from OnStreamEnded; -1 before
        bool endedBeforeStop = false;          // it ended before Stop was asked
    };

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    Proc::IProcessingEvents* const events;                // the host's sink; not owned
    boost::intrusive_ptr<Proc::IStreamProcessor> processor;  // of the last Start
    Core::ioPath outputPath;                              // a file it made, while it may still fail
    std::vector<Source> sources;                          // of the last Start, in the processor's order
    std::atomic<bool> stopAsked{false};                   // Stop was called for the last Start
    std::vector<boost::intrusive_ptr<Proc::IPacketOutput>> packetOutputs;  // for the next Start
    std::mutex timeShiftMutex;
    boost::intrusive_ptr<TimeShift> timeShift;  // guarded by timeShiftMutex
};

}  // namespace Quolin::Grabix
