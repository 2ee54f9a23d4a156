/*
 * Records audio tracks and at most one video stream into a file, packet outputs or both, and
 * relays the processor's reports to the host's sink. The start methods differ in where the output
 * comes from and all end in Begin, which refuses unsuitable input, picks a row of the format
 * table, builds the encoders and swaps the new processor in. OnStreamEnded notes in sources how a
 * stream ended, judged by stopAsked, and OnFinished reads those notes to turn an empty recording
 * into an error. Pausing bypasses the processor and acts on the time line given to SetTimeShift.
 * Packet outputs are read by Begin, so they must be set before a start.
 */
#include "CaptureUtil/Encoder/Encoder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "interfaces/ICaptureStream.h"
#include "platform/media/CoreManager.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/IFormatFile.h"
#include "platform/media/IPreset.h"
#include "platform/media/MediaIds.h"
#include "platform/media/PixFmtDescription.h"

namespace Quolin::Grabix {

using Proc::IFormatCodec;
using Proc::IFormatCodecVideo;

// The order is the order of preference, as Begin takes the first row that fits. With no choice
// made, packed RGB video gets the mov row if its codecs can be encoded; other video skips it,
// because the last column demands packed RGB, and gets H264 in mkv, or MJPEG where H264 or AAC has
// no encoder.
const std::array<Encoder::OutputFormat, 6> Encoder::OUTPUT_FORMATS = {{
    {1, Proc::FORMAT_MOV, "mov", Proc::CODEC_ID_AAC, Proc::CODEC_ID_QTRLE, 1},
    {1, Proc::FORMAT_MATROSKA, "mkv", Proc::CODEC_ID_AAC, Proc::CODEC_ID_H264, 0},
    {1, Proc::FORMAT_MATROSKA, "mkv", Proc::CODEC_ID_PCM_S16LE, Proc::CODEC_ID_MJPEG, 0},
    {0, Proc::FORMAT_MP3, "mp3", Proc::CODEC_ID_MP3, "", 0},
    {0, Proc::FORMAT_AAC, "aac", Proc::CODEC_ID_AAC, "", 0},
    {0, Proc::FORMAT_WAV, "wav", Proc::CODEC_ID_PCM_S16LE, "", 0},
}};

namespace {

constexpr long long AUDIO_BITRATE = 256000;
constexpr int H264_QUALITY = 14;  // x264's constant rate factor: visually lossless
constexpr int QTRLE_QUALITY = 1;
constexpr long long MIN_KEY_FRAME_INTERVAL = 5;

// Needs a stream that is not null; Begin tests withVideo before it calls this.
bool IsFlagged(const boost::intrusive_ptr<Proc::IStreamVideo>& video)
{
    const auto format = video->GetFormatCodec();
    // A format the framework does not describe has no flags.
    return format && (Proc::PixFmtDescription::Find(format->GetPixelFormat()).flags & Proc::PixFmtDescription::FLAG_PACKED_RGB);
}

// A row the caller's choice allows, for a recording with video or without.
bool Matches(const Encoder::OutputFormat& format, const OutputChoice& choice, bool withVideo)
{
    // An empty field of the choice admits any value. With video, extension mkv alone matches both
    // mkv rows, and adding CODEC_ID_MJPEG leaves only the second; without video, mkv matches none.
    return (format.withVideo == 1) == withVideo && (choice.extension.empty() || choice.extension == format.extension) &&
           (choice.videoCodecId.empty() || choice.videoCodecId == format.videoCodecId);
}

// The file a choice asks for, for messages: "a .mov file in qtrle".
std::string Describe(const OutputChoice& choice)
{
    const std::string file = choice.extension.empty() ? "a file" : "a ." + choice.extension + " file";
    return choice.videoCodecId.empty() ? file : file + " in " + choice.videoCodecId;
}

// A capture stream without a time line would record nothing: Start refuses it at once.
template <class T>
void CheckTimeLine(const boost::intrusive_ptr<T>& stream, const std::string& kind)
{
    // The cast gives null for a missing stream and for one that is not a capture stream, so both
    // pass.
    if (auto* capture = dynamic_cast<ICaptureStream<T>*>(stream.get()); capture && capture->NeedsTimeShift()) {
        throw std::invalid_argument("The " + kind + " capture stream has no time line: it drops every frame until " +
                                    "SetTimeShift gives it one");
    }
}

// Streams that have all ended would record nothing either. One that has ended next to one
// that has not is a device that went away just now: the other is still worth its file.
void CheckNotAllEnded(const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
                      const boost::intrusive_ptr<Proc::IStreamVideo>& video)
{
    if (audio.empty() && !video) return;
    // One stream still running is enough to go on; NothingRecorded judges the ended ones when the
    // recording finishes.
    if (std::any_of(audio.begin(), audio.end(), [](const auto& track) { return !track->IsTerminated(); }) ||
        (video && !video->IsTerminated())) {
        return;
    }
    // Two audio tracks with video count 3 and read as all the streams; a single stream is named by
    // its kind.
    const size_t count = audio.size() + (video ? 1 : 0);
    const std::string which = count > 2    ? "All the streams have"
                              : count == 2 ? "Both streams have"
                              : video      ? "The video stream has"
                                           : "The audio stream has";
    throw std::invalid_argument(which + " ended already: nothing can be recorded (a capture stream ends when its " +
                                "producer stops, with its session)");
}

// The one stream given, or none.
std::vector<boost::intrusive_ptr<Proc::IStreamAudio>> Tracks(const boost::intrusive_ptr<Proc::IStreamAudio>& audio)
{
    if (!audio) return {};
    return {audio};
}

// An audio stream in messages: "audio" when it is the only one, else "audio track 2".
std::string TrackKind(size_t track, size_t tracks)
{
    // The index counts from 0 and the message from 1, so index 1 of 2 gives audio track 2.
    return tracks == 1 ? "audio" : "audio track " + std::to_string(track + 1);
}

// Gives NothingRecorded a way to ask, once the recording is over, whether the stream still lacks a
// time line. The function holds its own reference to the stream; for a stream that is not a
// capture stream it is empty and must not be called.
template <class T>
std::function<bool()> TimeLineCheck(const boost::intrusive_ptr<T>& stream)
{
    boost::intrusive_ptr<ICaptureStream<T>> capture(dynamic_cast<ICaptureStream<T>*>(stream.get()));
    if (!capture) return {};
    return [capture] { return capture->NeedsTimeShift(); };
}

// Starts from the codec's preset data and overrides single settings. The constant bitrate mode set
// first holds for the other codecs; H264 replaces it with the variable one, because it is steered
// by a quality value. A B-frame sequence of 0 rules out B-frames for every codec.
Core::Property VideoSettings(const std::string& codecId, const Core::Rational& frameRate)
{
    Core::Property settings =
        Conf::CreateDataHelper(Conf::IPreset::KEY_FILTER_VIDEO_CODEC, codecId)->GetProperty();
    settings.SetChild(IFormatCodec::TAG_BITRATE_MODE, IFormatCodec::TAG_BITRATE_MODE_CBR);
    Core::Property& options = settings[IFormatCodec::TAG_CODEC_OPTIONS_ENCODE];
    if (codecId == Proc::CODEC_ID_H264) {
        settings.SetChild(IFormatCodec::TAG_BITRATE_MODE, IFormatCodec::TAG_BITRATE_MODE_VBR);
        settings.SetChild(IFormatCodec::TAG_QUALITY, H264_QUALITY);
        options.SetChild(IFormatCodec::TAG_PRESET, IFormatCodecVideo::TAG_X264_PRESET_ULTRAFAST);
        options.SetChild(IFormatCodec::TAG_PROFILE, IFormatCodecVideo::TAG_X264_PROFILE_HIGH);
        options.SetChild(IFormatCodecVideo::TAG_X264_TUNE, IFormatCodecVideo::TAG_X264_TUNE_FILM);
    }
    if (codecId == Proc::CODEC_ID_QTRLE) settings.SetChild(IFormatCodec::TAG_QUALITY, QTRLE_QUALITY);
    settings.SetChild(IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, Encoder::KeyFrameInterval(frameRate));
    settings.SetChild(IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE, 0);
    return settings;
}

}  // namespace

boost::intrusive_ptr<IEncoder> Encoder::Create(Proc::IProcessingEvents* events)
{
    // Reports are passed on to the sink without a null test, so a missing one is refused here.
    if (!events) throw std::invalid_argument("An encoder needs a sink for its reports");
    return new Encoder(events);
}

Encoder::Encoder(Proc::IProcessingEvents* events) : events(events) {}

Encoder::~Encoder()
{
    // First, while the fields live: a report under way may still reach this encoder until
    // the processor has let go of it.
    processor = nullptr;
}

// Answers from the table alone. Whether a codec has an encoder here, or the packet outputs carry
// it, is decided later in Begin, so a true result does not promise that a start succeeds.
bool Encoder::Offers(const OutputChoice& choice, bool withVideo)
{
    return std::any_of(OUTPUT_FORMATS.begin(), OUTPUT_FORMATS.end(),
                       [&](const OutputFormat& format) { return Matches(format, choice, withVideo); });
}

bool Encoder::NeedsPackedRgb(const OutputChoice& choice)
{
    // Offers must be asked first: with no matching row the all_of below would hold for nothing and
    // wrongly give true.
    return Offers(choice, true) &&
           std::all_of(OUTPUT_FORMATS.begin(), OUTPUT_FORMATS.end(), [&](const OutputFormat& format) {
               // Rows outside the choice do not count. Extension mov leaves only the QTRLE row and
               // gives true; an empty choice also allows the mkv rows and gives false.
               return !Matches(format, choice, true) || format.needsFlaggedPixelFormat;
           });
}

// Allows about one second of video between key frames, with a floor of 5 frames. A rate of
// 30000/1001 is 29.97 and gives 29; a rate of 2 gives 5, which is 2.5 seconds; an unknown rate
// passed as 0 also gives 5.
long long Encoder::KeyFrameInterval(const Core::Rational& frameRate)
{
    const double rate = frameRate.denominator() > 0
                            ? static_cast<double>(frameRate.numerator()) / static_cast<double>(frameRate.denominator())
                            : 0.0;
    return std::max(static_cast<long long>(rate), MIN_KEY_FRAME_INTERVAL);
}

void Encoder::Start(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                    const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path)
{
    // An empty choice leaves every row of the table open.
    StartWith(extension, audio, video, path, OutputChoice{});
}

void Encoder::StartWith(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                        const boost::intrusive_ptr<Proc::IStreamVideo>& video, const Core::ioPath& path,
                        const OutputChoice& choice)
{
    // The path goes along a second time as the file to remove on an error, since this file is the
    // encoder's own creation.
    Begin(extension, Tracks(audio), video, Core::DataOutputFF::Create(path), path, choice);
}

void Encoder::StartOn(std::string& extension, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                      const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                      const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice)
{
    // A null output is allowed when packet outputs are set: Begin then makes no muxer and the
    // packets go to them alone. The empty path passed on means that an error removes no file,
    // because the output belongs to the caller.
    if (!output && packetOutputs.empty()) throw std::invalid_argument("The encoder needs an output to write");
    Begin(extension, Tracks(audio), video, output, Core::ioPath(), choice);
}

void Encoder::StartTracksOn(std::string& extension, const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
                            const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                            const boost::intrusive_ptr<Core::IDataOutput>& output, const OutputChoice& choice)
{
    if (!output && packetOutputs.empty()) throw std::invalid_argument("The encoder needs an output to write");
    // Begin calls into every track without a null test. Unlike the single-stream starts, where a
    // null audio means no audio, a null entry in the list is an error.
    if (std::any_of(audio.begin(), audio.end(), [](const auto& track) { return !track; })) {
        throw std::invalid_argument("An audio track without a stream");
    }
    Begin(extension, audio, video, output, Core::ioPath(), choice);
}

// Works in three stages: refuse what cannot be recorded, choose the row and build the new
// processor in locals, then replace the members and start. Anything that can be refused must stay
// in the first two stages, so that a failed call does not disturb the recording under way. The
// extension is written in the last stage too, so a refused call leaves the caller's string alone.
void Encoder::Begin(std::string& extension, const std::vector<boost::intrusive_ptr<Proc::IStreamAudio>>& audio,
                    const boost::intrusive_ptr<Proc::IStreamVideo>& video,
                    const boost::intrusive_ptr<Core::IDataOutput>& output, const Core::ioPath& removeOnError,
                    const OutputChoice& choice)
{
    for (size_t track = 0; track < audio.size(); ++track) CheckTimeLine(audio[track], TrackKind(track, audio.size()));
    CheckTimeLine(video, "video");
    CheckNotAllEnded(audio, video);
    const bool withVideo = static_cast<bool>(video);
    if (!Offers(choice, withVideo)) {
        throw std::invalid_argument("No output format writes " + Describe(choice) +
                                    (withVideo ? " with video" : " without video"));
    }
    // Only the containers of video hold several audio tracks here.
    if (audio.size() > 1 && !withVideo) {
        throw std::invalid_argument("No output format writes " + std::to_string(audio.size()) +
                                    " audio tracks without video: " + Describe(choice) + " holds one");
    }
    const bool flagged = withVideo && IsFlagged(video);
    // Without this test, a mov choice with unsuitable pictures would find no row below and end in
    // the general message that no encoder fits, which hides the cause.
    if (withVideo && !flagged && NeedsPackedRgb(choice)) {
        const auto format = video->GetFormatCodec();
        const std::string name = format ? Proc::PixFmtDescription::Find(format->GetPixelFormat()).name : "";
        throw std::invalid_argument("Writing " + Describe(choice) + " needs pictures in packed RGB (bgra, for example), not " +
                                    (name.empty() ? "in an unknown pixel format" : name));
    }

    Proc::CoreManager& core = Proc::CoreManager::Instance();
    const auto codecs = core.GetCodecFactory();
    // A codec counts as encodable when the factory names at least one implementation for it.
    auto encodable = [&](const std::string& codecId) { return !codecs->GetImplNames(codecId, 0, true).empty(); };
    // The codec of an absent stream is not asked for, so a recording of video alone does not
    // depend on an audio encoder.
    auto fits = [&](const OutputFormat& format) {
        return Matches(format, choice, withVideo) && (audio.empty() || encodable(format.audioCodecId)) &&
               (!video || encodable(format.videoCodecId)) && (!format.needsFlaggedPixelFormat || flagged);
    };
    // The outputs beside the file take the same packets: only codecs they all carry.
    auto carries = [&](const boost::intrusive_ptr<Proc::IPacketOutput>& packetOutput, const OutputFormat& format) {
        return (audio.empty() || packetOutput->Carries(format.audioCodecId)) &&
               (!video || packetOutput->Carries(format.videoCodecId));
    };
    auto carried = [&](const OutputFormat& format) {
        // With no packet outputs this holds for every row, and the file's needs alone decide.
        return std::all_of(packetOutputs.begin(), packetOutputs.end(),
                           [&](const auto& packetOutput) { return carries(packetOutput, format); });
    };
    // Both conditions must hold for the same row. If a packet output refuses QTRLE but carries
    // H264 and AAC, packed RGB video goes to the mkv row instead of mov.
    const auto row = std::find_if(OUTPUT_FORMATS.begin(), OUTPUT_FORMATS.end(),
                                  [&](const OutputFormat& format) { return fits(format) && carried(format); });
    // Tells two causes apart: no row fits the streams at all, or one would fit but a packet output
    // cannot carry it.
    if (row == OUTPUT_FORMATS.end()) {
        const auto alone = std::find_if(OUTPUT_FORMATS.begin(), OUTPUT_FORMATS.end(), fits);
        if (alone == OUTPUT_FORMATS.end()) throw std::runtime_error("No encoder fits the given streams");
        // Some output must refuse this row: it fits, so had all of them carried it, the search
        // above would have found it.
        const auto refusing = std::find_if(packetOutputs.begin(), packetOutputs.end(),
                                           [&](const auto& packetOutput) { return !carries(packetOutput, *alone); });
        throw std::invalid_argument((*refusing)->GetName() + " cannot carry what " + Describe(choice) + " holds (" +
                                    (video ? alone->videoCodecId + " and " : "") + alone->audioCodecId + ")");
    }

    // Nothing of the new recording touches the disk before its processor opens the file.
    boost::intrusive_ptr<Proc::IMuxer> muxer;
    if (output) {
        auto formatFile = Proc::IFormatFile::Create();
        formatFile->SetFormatName(row->formatName);
        muxer = core.GetMuxerFactory()->CreateMuxer(formatFile, output);
    }

    // Audio tracks come first and video last. Their positions become the stream indexes of the
    // reports, so nextSources below has to be filled in the same order.
    std::vector<boost::intrusive_ptr<Proc::IEncodedStream>> streams;
    for (const auto& track : audio) {
        auto format = Proc::IFormatCodecAudio::Create();
        format->SetCodecID(row->audioCodecId);
        format->SetBitrateMode(IFormatCodec::TAG_BITRATE_MODE_CBR);
        format->SetBitrate(AUDIO_BITRATE);
        format->SetLossless(false);
        streams.push_back(codecs->CreateAudioEncoder(track, format->GetProperty()));
    }
    if (video) {
        const auto format = video->GetFormatCodec();
        // An undescribed format gives rate 0, for which KeyFrameInterval falls back to its
        // minimum.
        const Core::Rational frameRate = format ? format->GetFrameRate() : Core::Rational(0);
        streams.push_back(codecs->CreateVideoEncoder(video, VideoSettings(row->videoCodecId, frameRate)));
    }
    auto next = Proc::CreateStreamProcessor(streams, muxer, packetOutputs);
    std::vector<Source> nextSources;
    for (size_t track = 0; track < audio.size(); ++track) {
        nextSources.push_back({TrackKind(track, audio.size()), TimeLineCheck(audio[track])});
    }
    if (video) nextSources.push_back({"video", TimeLineCheck(video)});

    // Up to here a failure leaves the recording under way as it was. From here on it reports
    // nothing more: its reports would concern the new file (an error would remove it), and
    // outputPath may change only once no report of it can run.
    if (processor) processor->SetEvents(nullptr);
    outputPath = removeOnError;
    sources = std::move(nextSources);
    // Cleared once the earlier processor no longer reports here and before the new one starts; a
    // stop of the last recording would otherwise make an early end in this one look requested.
    stopAsked.store(false);
    processor = std::move(next);  // the earlier recording goes on to finish its file
    extension = row->extension;
    // The sink is attached before the start so that the first reports are not lost.
    processor->SetEvents(this);
    processor->Start();
}

void Encoder::Stop()
{
    // Set before the processor is told, because the stop can end streams at once. If OnStreamEnded
    // still read false, a stream stopped before its first frame would count as ended by itself,
    // and the host's own stop could come back as an error.
    stopAsked.store(true);
    if (processor) processor->Stop();
}

void Encoder::RequestStop()
{
    // Marked first for the same reason as in Stop.
    stopAsked.store(true);
    if (processor) processor->RequestStop();
}

void Encoder::SetTimeShift(const boost::intrusive_ptr<TimeShift>& newTimeShift)
{
    // Locals are destroyed in reverse order, so declaring this one before the lock lets a last
    // release run the old time line's destructor with the mutex free.
    boost::intrusive_ptr<TimeShift> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(timeShiftMutex);
    previous = std::exchange(timeShift, newTimeShift);
}

void Encoder::SetPacketOutputs(const std::vector<boost::intrusive_ptr<Proc::IPacketOutput>>& outputs)
{
    // The whole list is checked before the assignment, so a null entry leaves the previous outputs
    // in place.
    for (const auto& packetOutput : outputs) {
        if (!packetOutput) throw std::invalid_argument("The encoder cannot write to a null packet output");
    }
    packetOutputs = outputs;
}

// Returns a reference of its own, so callers use the time line without holding the mutex even if
// SetTimeShift replaces it meanwhile.
boost::intrusive_ptr<TimeShift> Encoder::TimeLine()
{
    std::lock_guard<std::mutex> lock(timeShiftMutex);
    return timeShift;
}

void Encoder::Pause()
{
    const auto line = TimeLine();
    // Pausing stops the streams' time and not the processor, so without a time line there is
    // nothing to act on. Resume and IsPaused treat the same case as not paused.
    if (!line) throw std::logic_error("The encoder cannot pause without the streams' time line (SetTimeShift)");
    if (line->IsPaused()) return;
    line->Pause();
    VLOG(30) << "Encoder: paused";
}

void Encoder::Resume()
{
    if (const auto line = TimeLine(); line && line->IsPaused()) {
        line->Resume();
        VLOG(30) << "Encoder: resumed";
    }
}

bool Encoder::IsPaused()
{
    const auto line = TimeLine();
    return line && line->IsPaused();
}

// Neither report touches the encoder after the host's sink has had it: the host may drop
// the encoder from inside.
void Encoder::OnError(std::exception_ptr error)
{
    // The path moves into a local before the host is told, since the removal afterwards may not
    // read a member. Emptying outputPath also keeps a later error from naming this file again.
    const Core::ioPath failed = std::exchange(outputPath, Core::ioPath());
    events->OnError(error);
    Core::RemoveFile(failed);
}

void Encoder::OnStarted() { events->OnStarted(); }

void Encoder::OnProgress(long long duration, long long bytes) { events->OnProgress(duration, bytes); }

void Encoder::OnStreamEnded(int streamIndex, long long frames)
{
    // An index outside the list is left out of the notes but still reported to the host. The test
    // for negative values comes before the conversion to an unsigned type.
    if (streamIndex >= 0 && static_cast<size_t>(streamIndex) < sources.size()) {
        Source& source = sources[static_cast<size_t>(streamIndex)];
        source.framesAtEnd = frames;
        source.endedBeforeStop = !stopAsked.load();
    }
    events->OnStreamEnded(streamIndex, frames);
}

void Encoder::OnStopping() { events->OnStopping(); }

void Encoder::OnFinished()
{
    const std::string nothing = NothingRecorded();
    // An empty recording takes the error path: the host gets OnError in place of OnFinished, and a
    // file the encoder created is removed.
    if (!nothing.empty()) return OnError(std::make_exception_ptr(std::runtime_error(nothing)));
    // The finished file now belongs to the host, so no later error may delete it; this has to
    // happen before the host is told.
    outputPath = Core::ioPath();
    events->OnFinished();
}

// Returns the reason why the recording is empty, or an empty string when it counts as good. Audio
// that ended by itself with 0 frames next to video with 300 gives a warning and an empty string;
// if both ended that way, the text names both causes, separated by a semicolon.
std::string Encoder::NothingRecorded() const
{
    // A recording stopped before its first frame holds nothing either, but that is what its
    // host asked for: the streams' OnStreamEnded say 0 frames.
    const auto endedEmpty = [](const Source& source) { return source.framesAtEnd == 0 && source.endedBeforeStop; };
    if (sources.empty() || !std::all_of(sources.begin(), sources.end(), endedEmpty)) {
        // A single stream that ended empty has already failed the test above, so a warning here
        // implies at least one other stream.
        for (const Source& source : sources) {
            if (endedEmpty(source)) {
                LOG(WARNING) << "Encoder: the " << source.kind << " stream ended before its first frame; the file "
                             << (sources.size() > 2 ? "holds the other streams" : "holds the other stream alone");
            }
        }
        return "";
    }
    std::string why;
    for (const Source& source : sources) {
        why += why.empty() ? "" : "; ";
        // The function is empty for plain streams, and calling an empty std::function throws, so
        // it is tested first.
        if (source.needsTimeShift && source.needsTimeShift()) {
            why += "the " + source.kind + " capture stream has no time line (SetTimeShift), so it dropped every frame";
        } else {
            why += "the " + source.kind + " stream ended before its first frame";
        }
    }
    return "Nothing was recorded: " + why;
}

}  // namespace Quolin::Grabix
