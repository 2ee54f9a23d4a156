#include "host/ReplayBuffer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "CaptureUtil/Encoder/Encoder.h"
#include "platform/media/MediaIds.h"

namespace Quolin::Host {

namespace {

// Rates the default bound allows for: pictures at a bit a pixel, more than twice what the
// test pattern takes in H.264 or MJPEG at their settings here, room for a busier picture or a
// camera's noise; sound at PCM's 48 kHz stereo rate, above any of its codecs here.
constexpr double BITS_PER_PIXEL = 1.0;
constexpr long long SOUND_BYTES_PER_SECOND = 48000 * 2 * 2;
// Pictures assumed when their format does not say: 1920x1080 at 30 a second.
constexpr double DEFAULT_PIXELS_PER_SECOND = 1920.0 * 1080 * 30;
// Beyond the seconds asked for: a group of pictures (a second here) and the encoders' delay.
constexpr long long SLACK_SECONDS = 2;
constexpr long long MIN_MEMORY = 16 << 20;

constexpr long long SECOND = 1000000;

std::string Seconds(long long us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / SECOND);
    return text;
}

// One line on stdout; a write that fails (its reader gone) loses that line and no more.
void Print(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
    std::cout.clear();
}

std::string Megabytes(long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The muxer for the extension the encoder chose.
std::string FormatOf(const std::string& extension)
{
    const std::pair<const char*, const std::string*> formats[] = {
        {"mkv", &Proc::FORMAT_MATROSKA}, {"mov", &Proc::FORMAT_MOV}, {"mp3", &Proc::FORMAT_MP3},
        {"aac", &Proc::FORMAT_AAC},      {"wav", &Proc::FORMAT_WAV},
    };
    for (const auto& [name, format] : formats) {
        if (extension == name) return *format;
    }
    throw std::invalid_argument("no container for the replay buffer's ." + extension);
}

}  // namespace

ReplayBuffer::ReplayBuffer(const Options& options, Poster post, std::function<void(const std::string&)> say,
                           std::function<void(OutputRecording&)> encodingEnded)
    : options(options),
      post(std::move(post)),
      say(std::move(say)),
      encodingEnded(std::move(encodingEnded)),
      formatName(FormatOf(extension))
{
}

ReplayBuffer::~ReplayBuffer()
{
    for (const auto& saving : saves) {
        if (saving->thread.joinable()) saving->thread.join();
    }
}

long long ReplayBuffer::DefaultMemory(long long seconds, const Proc::IFormatCodecVideo* video, bool audio)
{
    double pixelsPerSecond = 0;
    if (video) {
        const Proc::FrameInfo size = video->GetFrameInfo();
        const Core::Rational rate = video->GetFrameRate();
        pixelsPerSecond = size.width > 0 && size.height > 0 && rate > 0
                              ? static_cast<double>(size.width) * size.height * boost::rational_cast<double>(rate)
                              : DEFAULT_PIXELS_PER_SECOND;
    }
    const double bytesPerSecond = pixelsPerSecond * BITS_PER_PIXEL / 8 + (audio ? SOUND_BYTES_PER_SECOND : 0);
    const double total = bytesPerSecond * (static_cast<double>(seconds) / SECOND + SLACK_SECONDS);
    return std::max(MIN_MEMORY, static_cast<long long>(total));
}

void ReplayBuffer::Plan(const std::vector<std::unique_ptr<OutputRecording>>& files, OutputRecording* streams)
{
    const std::string& codec = options.videoCodecId;
    // What the buffer's own encoding would write, for certain, before the devices are known.
    auto fits = [&](const OutputRecording& file) {
        const Grabix::OutputChoice& choice = file.File().Choice();
        if (!options.WantsVideo()) return choice.extension == "mp3";
        if (!file.TakesVideo()) return false;
        return choice.extension == "mkv" ||
               (choice.extension.empty() && (codec == Proc::CODEC_ID_H264 || codec == Proc::CODEC_ID_MJPEG));
    };
    for (const auto& file : files) {
        if (fits(*file)) {
            source = file.get();
            return;
        }
    }
    // The streams' H.264 and AAC are what the buffer's own would be.
    if (streams && options.WantsVideo() && (codec.empty() || codec == Proc::CODEC_ID_H264)) {
        source = streams;
        return;
    }
    Grabix::OutputChoice choice;  // sound alone: as the encoder chooses
    if (options.WantsVideo()) {
        const bool matroska = Grabix::Encoder::Offers({"mkv", codec}, true);
        choice = {"mkv", matroska ? codec : ""};
    }
    encoding = std::make_unique<OutputRecording>(options.WantsVideo(), options, post, encodingEnded, choice);
    source = encoding.get();
}

void ReplayBuffer::Attach(const Proc::IFormatCodecVideo* video, bool audio)
{
    if (ring || !source) throw std::logic_error("The replay buffer has its ring, or nothing to feed it");
    const long long bytes = options.replayMemory > 0 ? options.replayMemory : DefaultMemory(options.replay, video, audio);
    ring = Proc::PacketRing::Create({options.replay, bytes});
    source->AddPacketOutput(ring);
}

void ReplayBuffer::Started()
{
    if (source && source->GetState() == OutputRecording::State::Running) {
        formatName = FormatOf(source->Extension());
        extension = source->Extension();
    }
}

void ReplayBuffer::Save(long long moment)
{
    if (!ring) return say("nothing to save yet: the replay buffer fills once the recording begins");
    auto saving = std::make_unique<Saving>(
        OutputFile::Stamped(options.replayFolder, "replay", std::time(nullptr), extension));
    boost::intrusive_ptr<Core::IDataOutput> output;
    try {
        saving->file.Claim(true);
        output = saving->file.Output();
    } catch (const std::exception& error) {
        saving->file.Discard();
        ++failed;
        return say(std::string("cannot save the replay: ") + error.what());
    }
    Saving& started = *saving;
    saves.push_back(std::move(saving));
    try {
        // Its start is taken now: the ring may drop it while the encoders catch up with moment.
        auto reserved = std::make_shared<Proc::PacketRing::Snapshot>(ring->Reserve(options.replay, moment));
        started.thread = std::thread([this, &started, output, format = formatName, reserved] {
            Write(started, output, format, *reserved);
            started.done.store(true);
            post([this, &started] { Report(started); });
        });
    } catch (const std::exception& error) {
        started.error = error.what();
        Report(started);
    }
}

void ReplayBuffer::Write(Saving& saving, const boost::intrusive_ptr<Core::IDataOutput>& output,
                         const std::string& format, Proc::PacketRing::Snapshot& snapshot) const
{
    try {
        ring->Complete(snapshot, SAVE_WAIT);
        if (snapshot.Empty()) throw std::runtime_error("nothing is buffered yet");
        saving.length = snapshot.Length();
        snapshot.WriteTo(output, format);
    } catch (const std::exception& error) {
        saving.error = error.what();
    }
}

void ReplayBuffer::Report(Saving& saving)
{
    if (saving.reported) return;
    saving.reported = true;
    if (saving.thread.joinable()) saving.thread.join();  // it has written, or it has failed
    if (!saving.error.empty()) {
        saving.file.Discard();
        ++failed;
        return say("cannot save the replay: " + saving.error);
    }
    std::string problem;
    if (!saving.file.Commit(extension, problem)) {
        // The problem says where the replay is, if anywhere.
        ++failed;
        say(problem);
        if (!saving.file.Location().empty()) Print(saving.file.Location());
        return;
    }
    ++saved;
    Print(saving.file.FinalPath(extension));
}

void ReplayBuffer::FinishSaves()
{
    for (const auto& saving : saves) Report(*saving);
}

void ReplayBuffer::Abandon()
{
    for (const auto& saving : saves) {
        if (saving->reported) continue;
        if (saving->done.load()) {
            Report(*saving);
            continue;
        }
        saving->reported = true;
        ++failed;
        say("stopped again before " + saving->file.PartPath() + " was saved: it is left as written so far");
        Print(saving->file.PartPath());
    }
}

std::string ReplayBuffer::ProgressText() const
{
    if (!ring) return "";
    const Proc::PacketRing::Figures figures = ring->GetFigures();
    char text[64];
    std::snprintf(text, sizeof text, "  replay %.1f s %.2f MB", static_cast<double>(figures.duration) / SECOND,
                  static_cast<double>(figures.bytes) / 1e6);
    return text;
}

std::string ReplayBuffer::Summary() const
{
    std::string text = "  replay buffer: ";
    if (!ring) return text + "nothing held\n";
    const Proc::PacketRing::Figures figures = ring->GetFigures();
    text += Seconds(figures.duration) + " held in " + Megabytes(figures.bytes) + " (at most " +
            Megabytes(figures.peakBytes) + " of " + Megabytes(ring->GetLimits().bytes) + ")";
    if (figures.bytesBound) text += ", less than " + Seconds(options.replay) + " at this rate (see --replay-memory)";
    text += "; " + std::to_string(saved) + (saved == 1 ? " replay saved" : " replays saved");
    if (failed > 0) text += ", " + std::to_string(failed) + " failed";
    return text + "\n";
}

}  // namespace Quolin::Host
