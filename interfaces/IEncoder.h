#pragma once
// IEncoder: writes a recording's audio and video streams into a media file. The host makes
// one with Encoder::Create, hands it the streams (capture streams, typically) and a path,
// and learns which file extension the chosen container has.
//
//   auto encoder = Encoder::Create(&events);          // events: the host's report sink
//   std::string extension;
//   encoder->Start(extension, audioStream, videoStream, "/home/me/recording");
//   ...
//   encoder->Stop();                                  // the file is finished and closed
//   encoder->RequestStop();                           // or: at once; OnFinished follows
//
// Reports (Proc::IProcessingEvents) reach the sink on the encoder's own thread; when one
// says the recording failed, the file has been removed.
//
// A host that lets its user name the container or the video codec passes an OutputChoice:
//
//   encoder->StartWith(extension, audioStream, nullptr, "/home/me/tone", {"wav", ""});
//
// A host that makes the file itself (exclusively, say, to rename it once finished) hands the
// encoder an output on it; the file is then the host's alone, and the encoder neither opens
// it by name nor removes it when the recording fails:
//
//   auto output = Core::DataOutputFF::CreateOnDescriptor(fd, "/home/me/take.part");
//   encoder->StartOn(extension, audioStream, videoStream, output, {});
//
// A host that records several sound sources apart (a microphone and the desktop's sound, say)
// hands the encoder one audio stream per track; Matroska and MOV hold any number of them:
//
//   encoder->StartTracksOn(extension, {microphone, desktop}, videoStream, output, {"mkv", ""});
//
// A host pauses a recording through the encoder, which takes the streams' time line along
// (the TimeShift given to their SetTimeShift, handed to the encoder too):
//
//   encoder->SetTimeShift(timeShift);
//   encoder->Pause();    // nothing more is recorded; the streams wait, make no fillers
//   encoder->Resume();   // the file goes on where it paused, without a gap
//
// While paused, frames stamped during the pause are dropped by the capture streams (never
// reported skipped), the encoder's reading threads wait for frames without timing out and
// nothing is written; frames stamped before the pause began are still written. The pause
// begins and ends where a picture begins (TimeShift::Pause), so that the pictures on either
// side follow one another at their rate, and the sound is cut to the sample at the same
// moments, so that it goes on without a gap or a click of silence. Stop during a pause ends
// the file at the pause. The time line is the host's: the encoder holds a reference to it;
// pause and resume it only through the encoder while a recording runs.
//
// Threads: Start, StartWith, StartOn, StartTracksOn, Stop and RequestStop are called from one
// thread at a time.
// Stop may also be called from inside a report (it then returns at once and the file is
// finished afterwards).
// SetTimeShift, Pause, Resume and IsPaused may be called from any thread, also from inside a
// report; they take effect at once and call nothing back.

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/capture/TimeShift.h"
#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/ioPath.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/IPacketOutput.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

// What a caller asks of the file beyond the streams it gives. An empty field leaves that
// choice to the encoder.
struct OutputChoice {
    std::string extension;     // the container by its extension: "mov", "mkv", "mp3", "aac", "wav"
    std::string videoCodecId;  // Proc::CODEC_ID_H264, CODEC_ID_MJPEG or CODEC_ID_QTRLE
};

class QUOLIN_INTERFACE IEncoder : public virtual Core::IRefCountable {
public:
    // Picks the container and codecs for the streams given (either may be null), sets the
    // file extension they have, and starts writing the file at path; returns at once.
    // Throws std::invalid_argument, before anything is made, for what would record nothing:
    // a capture stream without a time line (ICaptureStream::NeedsTimeShift), or streams that
    // have all ended already (IsTerminated: a capture stream ends when its producer stops,
    // with its session). Throws std::runtime_error when no container and codecs fit the
    // streams, and passes on what the media framework throws; a Start that throws leaves a
    // recording under way as it was, reporting as before. A recording still running is
    // replaced: it goes on to finish its file, but reports nothing more.
    //
    // A recording in which every stream ends before its first frame, without a Stop (its
    // session stopped, or a time line taken away), fails: OnError says why, and the file is
    // gone. One stream of two that ends so leaves the other's file (a WARNING says so).
    virtual void Start(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                       const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path) = 0;
    // Stops reading the streams and finishes the file; nothing before the first Start.
    // Stopped before any frame came, the recording still finishes (OnFinished, every
    // OnStreamEnded with 0 frames), but its file holds no frame, which players refuse: a host
    // removes it or says so.
    virtual void Stop() = 0;
    // Start, choosing only among the containers and codecs that match choice. Throws
    // std::invalid_argument when no container and codecs the encoder knows match choice for
    // these streams (also when all that match need pictures in packed RGB, bgra for example,
    // and the video's are not: the message says so), std::runtime_error when some match but
    // none can be encoded here. Nothing is made or written before these checks.
    virtual void StartWith(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                           const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path,
                           const OutputChoice& choice) = 0;

    // The time line of the streams given to Start, which Pause and Resume take along; null:
    // none. The encoder keeps it across recordings until the next call.
    virtual void SetTimeShift(const boost::intrusive_ptr<TimeShift>& timeShift) = 0;
    // Pauses the recording (its time line): nothing happens when already paused. Throws
    // std::logic_error when no time line was given: the streams could not leave the pause out.
    virtual void Pause() = 0;
    // Ends the pause: the recording goes on without a gap; nothing happens when not paused.
    virtual void Resume() = 0;
    // From Pause until Resume.
    virtual bool IsPaused() = 0;

    // StartWith, writing through output instead of a file the encoder makes at a path: the
    // file is the caller's, who made it and renames or removes it; a recording that fails
    // leaves it as it is (the caller's to remove), and the encoder makes nothing by name.
    // Throws as StartWith does, and std::invalid_argument for a null output without packet
    // outputs (SetPacketOutputs).
    virtual void StartOn(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                         const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                         const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice) = 0;

    // Stop that returns at once: the file is finished on the encoder's threads, and OnFinished
    // (or OnError) reports it. For a host whose thread must stay free meanwhile (its disk may
    // be slow), or that stops several encoders together. Called as Stop is; nothing before
    // the first Start.
    virtual void RequestStop() = 0;

    // Outputs that get the encoded packets beside the file (network outputs, say), from the
    // next Start on: each gets every packet the file gets (Proc::IPacketOutput), and the
    // container and codecs are chosen among those every one of them carries. StartOn with a
    // null output then encodes for them alone, without a file. An empty list: the file alone.
    // Called as Start is.
    virtual void SetPacketOutputs(const std::vector<boost::intrusive_ptr<Proc::IPacketOutput>>& outputs) = 0;

    // StartOn with any number of audio streams, each a track of its own in the order given,
    // before the video's (none: the video alone). A container that holds video (Matroska,
    // MOV: Encoder::Offers(choice, true)) holds any number of audio tracks; one for sound
    // alone (MP3, AAC, WAV) holds one, and more are refused with std::invalid_argument. The
    // processor's reports number the streams in that order: the audio tracks from 0, then
    // the video. Throws as StartOn does, and std::invalid_argument for a null stream among
    // audio. A track that ends before its first frame leaves the others' file; only when
    // every stream does so has the recording failed.
    virtual void StartTracksOn(std::string& extension, const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
                               const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                               const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice) = 0;

protected:
    ~IEncoder() override = default;
};

}  // namespace Quolin::Grabix
