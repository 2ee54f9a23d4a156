#pragma once
// NetworkOutput: a live stream to a media server beside a recording's files, through
// libavformat's protocols: MPEG-TS over SRT (srt://HOST:PORT, as a caller, or as a listener
// with ?mode=listener), FLV over RTMP (rtmp://HOST/APP/KEY, rtmps:// over TLS); see
// NetworkUrl. It takes the encoded packets of a stream processor (IPacketOutput) and sends
// them on a thread of its own, so that the network never holds up the file:
//   - the packets wait in a bounded send queue (SendQueue: MAX_QUEUED_DURATION of media, at
//     most MAX_QUEUED_BYTES); a link slower than the stream fills it, and whole GOPs are then
//     dropped from it, for this output alone, counted as dropped for a slow link;
//   - a connection that cannot be made or is lost is tried again after a pause that doubles
//     from FIRST_RETRY_DELAY to MAX_RETRY_DELAY: a caller calls again; a listener whose caller
//     hung up listens again at once; what the queue held meanwhile is dropped up to a key
//     frame, so that the new connection starts at one (counted as dropped while not connected);
//   - every call into libavformat is bounded by its interrupt callback: a server that takes
//     nothing for STALL_TIMEOUT (or answers no call for CONNECT_TIMEOUT) is given up and
//     tried again, and after End the output sends what is queued for at most DRAIN_TIME,
//     however the server behaves.
// Each connection starts a new container stream (a new MPEG-TS header, a new FLV publish)
// with the recording's own times. Secrets of the URL (an RTMP stream key, a password, SRT's
// passphrase and streamid) appear nowhere: GetName, the reasons and this output's log lines
// show the URL masked (rtmp://host/app/****), and FFmpeg's own log lines are masked too
// while the output lives (HiddenInFFmpegLog).
//
//   auto output = NetworkOutput::Create("srt://127.0.0.1:9000", &events);  // invalid_argument
//   auto processor = CreateStreamProcessor(streams, muxer, {output});     // Begin, WritePacket, End
//   ...
//   NetworkFigures figures = output->GetFigures();   // any thread
//   output->Close();                                 // the sending thread is gone
//
// Threads: Begin, WritePacket and End come from the stream processor, as IPacketOutput says;
// WritePacket never waits for the network, only for the queue's lock, held for a push. The
// sending thread starts in Begin. GetFigures, GetName and Close may be called from any thread;
// Close returns once the sending thread has ended: at once when nothing is being sent, within
// DRAIN_TIME after End otherwise (FFmpeg's network calls look at the interrupt callback at
// least every 100 ms). Reports (INetworkOutputEvents) arrive on the sending thread, one at a
// time; a report must not call Close nor drop the last reference to the output.

#include <cstddef>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/media/IPacketOutput.h"
#include "platform/media/NetworkUrl.h"

namespace Quolin::Proc {

enum class NetworkState {
    Connecting,  // the first connection is being made (a listener: waits for the call)
    Live,        // connected, sending
    Retrying,    // a connection failed or was lost: waiting to try again, or trying
    Ended,       // done: everything was sent after End, or the output gave up or was closed
};

// "connecting", "live", "retrying", "ended".
const char* StateName(NetworkState state);

struct NetworkFigures {
    NetworkState state = NetworkState::Connecting;
    long long bytesSent = 0;       // over every connection
    long long sent = 0;            // us of media sent (of the video; of the sound without video)
    long long droppedSlow = 0;     // us dropped while connected, or left unsent at the end then
    long long droppedOffline = 0;  // us dropped while not connected
    long long lastSlowDrop = 0;    // up-time (us) of the latest drop for a slow link; 0: none
    int connections = 0;           // connections made
    size_t queuedBytes = 0;
    size_t peakQueuedBytes = 0;
    std::string reason;            // why the latest connection failed or was lost; empty: none
};

// What a network output tells its owner, on its sending thread.
class INetworkOutputEvents {
public:
    virtual ~INetworkOutputEvents() = default;
    // The output went into state; for Retrying, reason says why (the URL masked).
    virtual void OnStateChanged(NetworkState state, const std::string& reason) = 0;
};

class QUOLIN_INTERFACE INetworkOutput : public virtual IPacketOutput {
public:
    static constexpr long long MAX_QUEUED_DURATION = 2000000;  // us
    static constexpr size_t MAX_QUEUED_BYTES = 32 << 20;
    static constexpr long long FIRST_RETRY_DELAY = 500000;     // us
    static constexpr long long MAX_RETRY_DELAY = 2000000;      // us
    static constexpr long long CONNECT_TIMEOUT = 10000000;     // us; a listener waits as long as it takes
    static constexpr long long STALL_TIMEOUT = 5000000;        // us
    static constexpr long long DRAIN_TIME = 1000000;           // us

    virtual const NetworkUrl& Url() const = 0;
    virtual NetworkFigures GetFigures() const = 0;
    // Waits for the sending thread to end: after End, once it has sent what was queued (for
    // DRAIN_TIME at most); before, it stops sending at once. Idempotent.
    virtual void Close() noexcept = 0;

protected:
    ~INetworkOutput() override = default;
};

class NetworkOutput {
public:
    // An output to url, reporting to events (null: nowhere; else kept alive by the caller
    // until Close has returned). Nothing is connected before Begin. Throws
    // std::invalid_argument as NetworkUrl::Parse does.
    static boost::intrusive_ptr<INetworkOutput> Create(const std::string& url, INetworkOutputEvents* events);
};

}  // namespace Quolin::Proc
