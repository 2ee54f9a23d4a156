// The network output: a send queue filled by the stream processor's writing thread and a
// sending thread that connects, muxes and sends, and connects again when it must.

#include "platform/media/NetworkOutput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <glog/logging.h>

#include "platform/foundation/UpTime.h"
#include "platform/media/FFmpegLog.h"
#include "platform/media/MediaIds.h"
#include "platform/media/SendQueue.h"

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};
// What may wait in the connection's own muxer for interleaving, at most (us).
constexpr int64_t MAX_INTERLEAVE_DELTA = 1000000;

std::string ErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string SecondsText(long long us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}

class Output final : public virtual INetworkOutput {
public:
    Output(NetworkUrl url, INetworkOutputEvents* events)
        : url(std::move(url)), events(events), hidden(this->url.Secrets())
    {
    }

    ~Output() override
    {
        Close();
        for (AVCodecParameters*& parameters : streamParameters) avcodec_parameters_free(&parameters);
    }

    bool Carries(const std::string& codecId) const override
    {
        return codecId == CODEC_ID_H264 || codecId == CODEC_ID_AAC;
    }

    std::string GetName() const override { return url.Masked(); }
    const NetworkUrl& Url() const override { return url; }

    void Begin(const std::vector<Stream>& streams) override
    {
        if (begun) throw std::logic_error(url.Masked() + ": the network output has begun already");
        for (const Stream& stream : streams) {
            AVCodecParameters* copy = avcodec_parameters_alloc();
            if (!copy) throw std::bad_alloc();
            streamParameters.push_back(copy);
            if (avcodec_parameters_copy(copy, stream.parameters) < 0) throw std::bad_alloc();
            copy->codec_tag = 0;  // the encoder's tag may mean nothing to this container
            timeBases.push_back(stream.timeBase);
            video.push_back(copy->codec_type == AVMEDIA_TYPE_VIDEO);
        }
        withVideo = std::find(video.begin(), video.end(), true) != video.end();
        queue = std::make_unique<SendQueue>(SendQueue::Limits{MAX_QUEUED_DURATION, MAX_QUEUED_BYTES}, withVideo);
        begun = true;
        sender = std::thread(&Output::Run, this);
    }

    void WritePacket(const AVPacket& packet) noexcept override
    {
        if (!begun || packet.stream_index < 0 || packet.stream_index >= static_cast<int>(video.size())) return;
        const AVRational timeBase = timeBases[packet.stream_index];
        const int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
        SendQueue::Info info;
        info.stream = packet.stream_index;
        info.video = video[packet.stream_index];
        info.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        info.time = stamp == AV_NOPTS_VALUE ? 0 : av_rescale_q(stamp, timeBase, MICROSECONDS);
        info.duration = av_rescale_q(packet.duration, timeBase, MICROSECONDS);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ended) return;
            const long long before = queue->Dropped();
            try {
                queue->Push(packet, info);
            } catch (const std::exception& exception) {
                LOG(ERROR) << url.Masked() << ": a packet is lost: " << exception.what();
            }
            const long long dropped = queue->Dropped() - before;
            if (dropped > 0 && state == NetworkState::Live) {
                figures.droppedSlow += dropped;
                figures.lastSlowDrop = Core::GetUpTime();
            } else {
                figures.droppedOffline += dropped;
            }
        }
        changed.notify_all();
    }

    void End() noexcept override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ended) return;
            ended = true;
            drainDeadline.store(Core::GetUpTime() + DRAIN_TIME);
        }
        endedFlag.store(true);
        changed.notify_all();
    }

    NetworkFigures GetFigures() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        NetworkFigures copy = figures;
        copy.state = state;
        if (queue) {
            copy.queuedBytes = queue->Bytes();
            copy.peakQueuedBytes = queue->PeakBytes();
        }
        return copy;
    }

    void Close() noexcept override
    {
        std::lock_guard<std::mutex> closeLock(closeMutex);
        {
            // After End the sending thread ends on its own once it has sent what is queued,
            // by the drain's deadline at the latest.
            std::lock_guard<std::mutex> lock(mutex);
            if (!ended) closing.store(true);
        }
        changed.notify_all();
        if (sender.joinable()) sender.join();
        std::lock_guard<std::mutex> lock(mutex);
        if (state != NetworkState::Ended) state = NetworkState::Ended;
    }

private:
    // One connection: its muxer and what it has sent.
    struct Connection {
        AVFormatContext* context = nullptr;
        std::vector<AVRational> timeBases;  // the muxer's, by stream

        ~Connection()
        {
            if (!context) return;
            if (context->pb) avio_closep(&context->pb);
            avformat_free_context(context);
        }
    };

    enum class Outcome { Drained, Lost, Quit };

    // The sending thread's body.
    void Run();
    // Makes a connection into connection; false with why when it cannot.
    bool Connect(Connection& connection, std::string& why);
    // Sends what comes until the connection is lost, everything has been sent after End, or
    // the output is closed.
    Outcome Send(Connection& connection, std::string& why);
    // Closes the connection's protocol, which may still say goodbye to the server (RTMP's
    // unpublishing): for DRAIN_TIME at most.
    void Hangup(Connection& connection);
    // Waits delay (us) or until the output should quit; true when it should.
    bool Pause(long long delay);
    bool ShouldQuit() const;
    // Whether the figures count the packet's time: the video's, or the sound's without video.
    bool Counted(const SendQueue::Info& info) const { return info.video == withVideo; }
    void SetState(NetworkState next, const std::string& reason);
    // The interrupt callback: FFmpeg gives up the call under way when this is not 0.
    static int Interrupt(void* opaque);
    bool Interrupted() const;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const NetworkUrl url;
    INetworkOutputEvents* const events;
    const HiddenInFFmpegLog hidden;

    // Set by Begin, read-only afterwards.
    bool begun = false;
    std::vector<AVCodecParameters*> streamParameters;
    std::vector<AVRational> timeBases;
    std::vector<bool> video;
    bool withVideo = false;
    std::thread sender;

    mutable std::mutex mutex;
    std::condition_variable changed;   // a packet queued, End, Close
    std::unique_ptr<SendQueue> queue;  // guarded by mutex (made by Begin)
    NetworkState state = NetworkState::Connecting;  // guarded by mutex
    NetworkFigures figures;                         // guarded by mutex, but for its state
    bool ended = false;                             // guarded by mutex

    std::mutex closeMutex;  // one Close at a time
    std::atomic<bool> closing{false};
    std::atomic<bool> endedFlag{false};
    std::atomic<bool> live{false};
    std::atomic<long long> drainDeadline{0};      // up-time (us) after End
    std::atomic<long long> operationDeadline{0};  // up-time (us) of the call under way; 0: none
    mutable std::atomic<bool> stalled{false};     // the call under way passed its deadline
};

int Output::Interrupt(void* opaque)
{
    return static_cast<const Output*>(opaque)->Interrupted() ? 1 : 0;
}

bool Output::Interrupted() const
{
    if (closing.load()) return true;
    if (endedFlag.load() && (!live.load() || Core::GetUpTime() > drainDeadline.load())) return true;
    const long long deadline = operationDeadline.load();
    if (deadline > 0 && Core::GetUpTime() > deadline) {
        stalled.store(true);
        return true;
    }
    return false;
}

bool Output::ShouldQuit() const
{
    return closing.load() || endedFlag.load();
}

void Output::SetState(NetworkState next, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reason.empty()) figures.reason = reason;
        if (next == state) return;
        state = next;
    }
    live.store(next == NetworkState::Live);
    if (events) {
        try {
            events->OnStateChanged(next, reason);
        } catch (const std::exception& exception) {
            LOG(ERROR) << url.Masked() << ": a report threw, ignored: " << exception.what();
        }
    }
}

void Output::Run()
{
    long long delay = FIRST_RETRY_DELAY;
    bool everLive = false;
    bool endedLive = false;  // the end came while connected
    while (!ShouldQuit()) {
        std::string why;
        Connection connection;
        VLOG(30) << url.Masked() << (url.Listener() ? ": waiting for the receiver's call" : ": connecting");
        const bool connected = Connect(connection, why);
        if (!connected) Hangup(connection);
        if (!connected) {
            if (ShouldQuit()) break;
            LOG(WARNING) << url.Masked() << ": " << why << "; trying again in " << SecondsText(delay);
            SetState(NetworkState::Retrying, why);
            if (Pause(delay)) break;
            delay = std::min(delay * 2, MAX_RETRY_DELAY);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++figures.connections;
            // What waited is sent from a key frame on; the rest of a GOP is no use to a
            // receiver that joins now.
            const long long before = queue->Dropped();
            queue->DropToKeyFrame();
            figures.droppedOffline += queue->Dropped() - before;
        }
        VLOG(30) << url.Masked() << (everLive ? ": live again" : ": live");
        everLive = true;
        SetState(NetworkState::Live, "");
        const long long since = Core::GetUpTime();
        const Outcome outcome = Send(connection, why);
        live.store(false);
        Hangup(connection);
        if (outcome != Outcome::Lost) {
            endedLive = true;
            break;
        }
        // A connection that lasted starts the pauses over.
        if (Core::GetUpTime() - since > MAX_RETRY_DELAY) delay = FIRST_RETRY_DELAY;
        SetState(NetworkState::Retrying, why);
        if (url.Listener()) {
            // Listening again costs the receiver nothing, and a caller gives up after a few
            // seconds: at once.
            LOG(WARNING) << url.Masked() << ": " << why << "; listening again";
            continue;
        }
        LOG(WARNING) << url.Masked() << ": " << why << "; trying again in " << SecondsText(delay);
        if (Pause(delay)) break;
        delay = std::min(delay * 2, MAX_RETRY_DELAY);
    }
    {
        // What could not be sent by the end: for a slow link when connected then.
        std::lock_guard<std::mutex> lock(mutex);
        const long long before = queue->Dropped();
        queue->DropAll();
        (endedLive ? figures.droppedSlow : figures.droppedOffline) += queue->Dropped() - before;
    }
    VLOG(30) << url.Masked() << ": ended";
    SetState(NetworkState::Ended, "");
}

void Output::Hangup(Connection& connection)
{
    if (!connection.context || !connection.context->pb) return;
    operationDeadline.store(Core::GetUpTime() + DRAIN_TIME);
    avio_closep(&connection.context->pb);
    operationDeadline.store(0);
}

bool Output::Pause(long long delay)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::microseconds(delay), [&] { return ShouldQuit(); });
}

bool Output::Connect(Connection& connection, std::string& why)
{
    const std::string what = url.Listener() ? "no receiver called" : "cannot connect";
    int result = avformat_alloc_output_context2(&connection.context, nullptr, url.Container().c_str(), nullptr);
    if (result < 0 || !connection.context) {
        why = "cannot set up " + url.Container() + ": " + ErrorText(result);
        return false;
    }
    AVFormatContext* context = connection.context;
    context->url = av_strdup(url.Masked().c_str());
    context->interrupt_callback = {&Output::Interrupt, this};
    for (size_t index = 0; index < streamParameters.size(); ++index) {
        AVStream* stream = avformat_new_stream(context, nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, streamParameters[index]) < 0) {
            why = "out of memory";
            return false;
        }
        stream->time_base = timeBases[index];
    }

    stalled.store(false);
    operationDeadline.store(url.Listener() ? 0 : Core::GetUpTime() + CONNECT_TIMEOUT);
    AVDictionary* protocolOptions = nullptr;
    // SRT drops what it has not sent yet when its socket closes: at the end, what a receiver
    // was slow to take (while it probed the stream, say) would be lost. A second, as long as
    // the drain lasts.
    if (url.Protocol() == "srt") av_dict_set(&protocolOptions, "linger", "1", 0);
    result = avio_open2(&context->pb, url.Url().c_str(), AVIO_FLAG_WRITE, &context->interrupt_callback,
                        &protocolOptions);
    av_dict_free(&protocolOptions);
    if (result >= 0) {
        context->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        context->flush_packets = 1;
        context->max_interleave_delta = MAX_INTERLEAVE_DELTA;
        context->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
        AVDictionary* options = nullptr;
        // Not seekable: the header cannot be amended at the end.
        if (url.Container() == "flv") av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
        result = avformat_write_header(context, &options);
        av_dict_free(&options);
        if (result < 0) {
            why = stalled.load() ? "the server did not answer for " + SecondsText(CONNECT_TIMEOUT)
                                 : "the server refused the stream: " + ErrorText(result);
        }
    } else {
        why = stalled.load() ? what + ": no answer for " + SecondsText(CONNECT_TIMEOUT) : what + ": " + ErrorText(result);
    }
    operationDeadline.store(0);
    if (result < 0) return false;
    for (unsigned index = 0; index < context->nb_streams; ++index) {
        connection.timeBases.push_back(context->streams[index]->time_base);
    }
    return true;
}

Output::Outcome Output::Send(Connection& connection, std::string& why)
{
    AVFormatContext* context = connection.context;
    const long long bytesBefore = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return figures.bytesSent;
    }();
    for (;;) {
        SendQueue::Entry entry;
        bool drained = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return closing.load() || ended || !queue->Empty(); });
            if (closing.load()) return Outcome::Quit;
            if (!queue->Pop(entry)) drained = true;  // ended, and everything was sent
        }
        if (drained) {
            operationDeadline.store(Core::GetUpTime() + STALL_TIMEOUT);
            const int result = av_write_trailer(context);
            operationDeadline.store(0);
            if (result < 0) LOG(WARNING) << url.Masked() << ": the stream's end was not sent: " << ErrorText(result);
            return Outcome::Drained;
        }
        const SendQueue::Info info = entry.info;
        AVPacket* packet = entry.packet;
        av_packet_rescale_ts(packet, timeBases[info.stream], connection.timeBases[info.stream]);
        stalled.store(false);
        operationDeadline.store(Core::GetUpTime() + STALL_TIMEOUT);
        const int result = av_interleaved_write_frame(context, packet);
        operationDeadline.store(0);
        av_packet_free(&packet);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (context->pb) figures.bytesSent = bytesBefore + context->pb->bytes_written;
            if (Counted(info)) (result >= 0 ? figures.sent : figures.droppedOffline) += info.duration;
        }
        if (result < 0) {
            if (closing.load() || (endedFlag.load() && Core::GetUpTime() > drainDeadline.load())) return Outcome::Quit;
            why = stalled.load() ? "the server took nothing for " + SecondsText(STALL_TIMEOUT)
                                 : "connection lost: " + ErrorText(result);
            return Outcome::Lost;
        }
    }
}

}  // namespace

const char* StateName(NetworkState state)
{
    switch (state) {
    case NetworkState::Connecting:
        return "connecting";
    case NetworkState::Live:
        return "live";
    case NetworkState::Retrying:
        return "retrying";
    case NetworkState::Ended:
        return "ended";
    }
    return "";
}

boost::intrusive_ptr<INetworkOutput> NetworkOutput::Create(const std::string& url, INetworkOutputEvents* events)
{
    return new Output(NetworkUrl::Parse(url), events);
}

}  // namespace Quolin::Proc
