#pragma once
// IPacketOutput: a consumer of a stream processor's encoded packets beside its file (a
// network output, say). The processor hands it the streams once the encoders are open, then
// every packet it writes into the file, in the same order, and says when there are no more.
// An output never holds up the file and never fails it: what goes wrong in it is its own.
//
//   auto processor = CreateStreamProcessor({audio, video}, muxer, {networkOutput});
//   // on the processor's threads: output->Begin(streams); output->WritePacket(packet) ...;
//   // output->End();
//
// Threads: Begin and End come from the processor's control thread, WritePacket from its
// writing thread, one call at a time and in that order: Begin before any WritePacket, End
// after the last. Carries and GetName may be called from any thread.

#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/foundation/IRefCountable.h"

struct AVCodecParameters;
struct AVPacket;

namespace Quolin::Proc {

class QUOLIN_INTERFACE IPacketOutput : public virtual Core::IRefCountable {
public:
    // One of the processor's streams, in the processor's order.
    struct Stream {
        const AVCodecParameters* parameters;  // the open encoder's; valid during Begin only
        AVRational timeBase;                  // of the packets WritePacket gives for it
    };

    // Whether this output can carry codecId (a CODEC_ID_*): an encoder feeding it chooses
    // only codecs it carries.
    virtual bool Carries(const std::string& codecId) const = 0;
    // The output's name for messages, without any secret it holds.
    virtual std::string GetName() const = 0;
    // The streams the packets belong to. Does not wait for anything slow (a connection).
    virtual void Begin(const std::vector<Stream>& streams) = 0;
    // One packet of stream packet.stream_index, its times in that stream's time base. The
    // output takes a reference of its own; the packet stays the caller's. Returns at once.
    virtual void WritePacket(const AVPacket& packet) noexcept = 0;
    // No packet follows. Returns at once: the output finishes on its own.
    virtual void End() noexcept = 0;

protected:
    ~IPacketOutput() override = default;
};

}  // namespace Quolin::Proc
