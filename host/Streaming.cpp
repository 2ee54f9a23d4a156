/*
 * Sends one encoding to several network outputs and puts their state into words. The constructor
 * makes a stream per URL and an encoder for them; Plan gives that encoder up when a file's encoder
 * already produces what the streams carry. State changes arrive on a sending thread and are posted
 * on, so that the bookkeeping in each stream is touched on the main thread. Tick must run
 * regularly, as it announces drops and measures the bit rate ProgressText shows. Finish closes the
 * outputs and writes the summary.
 */
#include "host/Streaming.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/foundation/UpTime.h"
#include "platform/media/MediaIds.h"

namespace Quolin::Host {

namespace {

// How long a link must have taken what it was given before its drops are said.
constexpr long long DROPS_SAID_AFTER = 2000000;  // us
// The stretch the progress line's bit rate is measured over.
constexpr long long RATE_WINDOW = 1000000;  // us

// format must take exactly one double; 2500000 with the default gives "2.5 s".
std::string Seconds(long long us, const char* format = "%.1f s")
{
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<double>(us) / 1e6);
    return text;
}

// Whether a file's encoder writes H.264 and AAC, whatever the pictures: what a stream carries.
bool FeedsStreams(const OutputRecording& file, const Options& options)
{
    const Grabix::OutputChoice& choice = file.File().Choice();
    const bool h264 = choice.videoCodecId == Proc::CODEC_ID_H264;
    const bool withVideo = options.WantsVideo();
    // A file with sound alone cannot feed streams that want pictures, nor the other way round.
    if (file.TakesVideo() != withVideo) return false;
    if (!withVideo) return choice.extension == "aac";
    // An mkv may leave its codec unnamed, but an output without an extension must name H.264
    // itself.
    return (choice.extension == "mkv" && (choice.videoCodecId.empty() || h264)) || (choice.extension.empty() && h264);
}

}  // namespace

// One stream: its output, what it reported, and what has been said of it.
struct Streaming::Stream final : Proc::INetworkOutputEvents {
    // output receives this while the object is still being built. Members are set in the order
    // declared, so label and owner have to stay above output.
    Stream(const std::string& url, std::string label, Streaming& owner)
        : label(std::move(label)), owner(owner), output(Proc::NetworkOutput::Create(url, this))
    {
    }

    // The sending thread: the news goes to the main thread.
    void OnStateChanged(Proc::NetworkState state, const std::string& reason) override
    {
        // The time is taken here and not in Changed, so a busy main thread does not distort the
        // length of an outage.
        const long long now = Core::GetUpTime();
        owner.post([this, state, reason, now] { Changed(state, reason, now); });
    }

    void Changed(Proc::NetworkState state, const std::string& reason, long long at)
    {
        if (state == Proc::NetworkState::Retrying) {
            // Only the first of several retries sets the time: lost at 10 s, retried at 12 s and
            // live at 15 s is said as 5.0 s.
            if (!lostAt) lostAt = at;
            owner.say(label + ": " + reason + "; retrying");
        } else if (state == Proc::NetworkState::Live) {
            // The first connection finds lostAt at 0 and is not announced.
            if (lostAt) owner.say(label + ": live again after " + Seconds(at - lostAt));
            lostAt = 0;
        }
    }

    const std::string label;  // "srt", "rtmp 2"
    Streaming& owner;
    const boost::intrusive_ptr<Proc::INetworkOutput> output;
    long long lostAt = 0;        // up-time of the loss not yet mended; 0: none
    long long slowSaid = 0;      // us of slow-link drops said so far
    long long rateFrom = 0;      // up-time and bytes where the bit rate's window began
    long long rateBytes = 0;
    double bitRate = 0;          // bit/s over the latest window
};

Streaming::Streaming(const Options& options, OutputRecording::Poster post, std::function<void(const std::string&)> say,
                     std::function<void(OutputRecording&)> encodingEnded)
    : options(options), post(std::move(post)), say(std::move(say))
{
    for (const std::string& url : options.streams) {
        const std::string protocol = Proc::NetworkUrl::Parse(url).Protocol();
        int same = 1;
        // Counts the labels that begin with this protocol, starting from 1 for the new stream:
        // with "srt" and "srt 2" present, the next is "srt 3".
        for (const auto& stream : streams) same += stream->label.rfind(protocol, 0) == 0 ? 1 : 0;
        streams.push_back(std::make_unique<Stream>(url, same == 1 ? protocol : protocol + " " + std::to_string(same), *this));
    }
    if (!streams.empty()) {
        // Plain post would be the parameter, which has already been moved from; the member holds
        // the function now.
        encoding = std::make_unique<OutputRecording>(options.WantsVideo(), options, this->post, std::move(encodingEnded));
    }
}

Streaming::~Streaming()
{
    // Covers the case where Finish never ran; after it, this is a second Close.
    for (const auto& stream : streams) stream->output->Close();
}

void Streaming::Plan(const std::vector<std::unique_ptr<OutputRecording>>& files)
{
    // Without streams no encoder was made, so the last line of this method would meet a null
    // pointer.
    if (streams.empty()) return;
    std::vector<boost::intrusive_ptr<Proc::IPacketOutput>> outputs;
    for (const auto& stream : streams) outputs.push_back(stream->output);
    for (const auto& file : files) {
        if (FeedsStreams(*file, options)) {
            // The first file that fits takes all the outputs. The list is moved away here, so the
            // search has to end at once, and the streams' own encoder is no longer needed.
            file->SetPacketOutputs(std::move(outputs));
            encoding.reset();
            return;
        }
    }
    encoding->SetPacketOutputs(std::move(outputs));
}

void Streaming::Tick()
{
    const long long now = Core::GetUpTime();
    for (const auto& stream : streams) {
        const Proc::NetworkFigures figures = stream->output->GetFigures();
        // droppedSlow is a running total, and slowSaid is the part already announced. Waiting
        // until the drops have paused turns a burst into one message: 0.8 s is said once, and if
        // the total later reaches 1.4 s, the next message says 0.6 s.
        if (figures.droppedSlow > stream->slowSaid && now - figures.lastSlowDrop > DROPS_SAID_AFTER) {
            say(stream->label + ": " + Seconds(figures.droppedSlow - stream->slowSaid) + " dropped, link too slow");
            stream->slowSaid = figures.droppedSlow;
        }
        if (now - stream->rateFrom >= RATE_WINDOW) {
            // On the first pass there is no earlier mark to measure from, so only the marks are
            // set. After that the bytes are divided by the time really elapsed, so a late Tick
            // does not skew the rate: 250000 bytes in 1 s give 2000000 bit/s, shown as 2000
            // kbit/s.
            if (stream->rateFrom > 0) {
                stream->bitRate = static_cast<double>(figures.bytesSent - stream->rateBytes) * 8 * 1e6 /
                                  static_cast<double>(now - stream->rateFrom);
            }
            stream->rateFrom = now;
            stream->rateBytes = figures.bytesSent;
        }
    }
}

std::string Streaming::ProgressText() const
{
    std::string text;
    for (const auto& stream : streams) {
        const Proc::NetworkFigures figures = stream->output->GetFigures();
        text += "  " + stream->label + " " + Proc::StateName(figures.state);
        // The last measured rate stays in the stream after a loss, so it is shown only while live.
        if (figures.state == Proc::NetworkState::Live) {
            char rate[32];
            std::snprintf(rate, sizeof rate, " %.0f kbit/s", stream->bitRate / 1000);
            text += rate;
        }
        // Both kinds of drop count here and show at once, without the pause Tick waits for.
        const long long dropped = figures.droppedSlow + figures.droppedOffline;
        if (dropped > 0) text += " (" + Seconds(dropped) + " dropped)";
    }
    return text;
}

bool Streaming::Finish(std::string& summary)
{
    bool allSent = true;
    for (const auto& stream : streams) {
        // Closed before the figures are read, so that the summary does not miss what changes
        // during closing.
        stream->output->Close();
        const Proc::NetworkFigures figures = stream->output->GetFigures();
        const std::string name = stream->output->GetName();
        // Only a stream that never connected makes the result false; drops and reconnections go
        // into the summary alone.
        if (figures.connections == 0) {
            say(stream->label + ": nothing was sent to " + name +
                (figures.reason.empty() ? "" : " (" + figures.reason + ")"));
            allSent = false;
        }
        const long long dropped = figures.droppedSlow + figures.droppedOffline;
        char size[32];
        std::snprintf(size, sizeof size, "%.2f MB", static_cast<double>(figures.bytesSent) / 1e6);
        summary += "capture-record: " + Seconds(figures.sent, "%.2f s") + " sent, " + Seconds(dropped, "%.2f s") +
                   " dropped, " + size + " to " + name + "\n";
        if (dropped > 0) {
            summary += "  dropped: " + Seconds(figures.droppedSlow, "%.2f s") + " for a slow link, " +
                       Seconds(figures.droppedOffline, "%.2f s") + " while not connected\n";
        }
        if (figures.connections > 1) summary += "  connections: " + std::to_string(figures.connections) + "\n";
    }
    return allSent;
}

// Overwrites the secrets in the argument memory itself, since that is what the system shows of a
// running process. Call it once the options have been read: a masked URL can no longer be used to
// connect.
void HideStreamSecrets(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Gives where the URL starts: 9 after "--output=", 0 for an argument that is the URL
        // itself.
        const size_t equals = argument.rfind("--output=", 0) == 0 ? argument.find('=') + 1 : 0;
        if (!Proc::NetworkUrl::IsNetwork(argument.substr(equals))) continue;
        try {
            const Proc::NetworkUrl url = Proc::NetworkUrl::Parse(argument.substr(equals));
            for (const std::string& secret : url.Secrets()) {
                // The stars match the secret in length, so positions in the copy and in argv stay
                // the same. The copy is masked along with argv so that the next secret is looked
                // for in the text as it now stands, and going on from at + 1 ends the loop even if
                // a secret consists of stars.
                for (size_t at = argument.find(secret); at != std::string::npos; at = argument.find(secret, at + 1)) {
                    std::fill(argv[i] + at, argv[i] + at + secret.size(), '*');
                    argument.replace(at, secret.size(), std::string(secret.size(), '*'));
                }
            }
        } catch (const std::invalid_argument&) {
            // Refused by the options already.
        }
    }
}

}  // namespace Quolin::Host
