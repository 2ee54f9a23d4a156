#pragma once
// The ring muxer: what a stream processor writes into to fill a PacketRing. It keeps a
// reference to every packet in the ring and hands the packet on to the muxer of a file when
// it has one, so that one encoding feeds both the file and the ring; without one the packets
// go into the ring alone.
//
//   auto file = muxerFactory->CreateMuxer(formatFile, output);
//   auto processor = CreateStreamProcessor(streams, CreateRingMuxer(ring, file, FORMAT_MATROSKA));
//
// The ring takes the streams as the file has them, once the header is written (their time
// bases are then final); without a file, as the encoders give them. formatName names the
// container the ring's packets are meant for, which decides whether the encoders keep their
// codec headers out of band (NeedsGlobalHeader); with a file the file's container decides.
// When the processor finishes or fails (Finish, Abort), the ring's streams end: what it holds
// stays for saving.
//
// Threads: as any muxer, one thread at a time (the processor's); the ring itself is safe
// from any thread.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/media/IMuxer.h"
#include "platform/media/PacketRing.h"

namespace Quolin::Proc {

// file may be null. Throws std::invalid_argument for a null ring, or without file for a
// formatName libavformat cannot write.
boost::intrusive_ptr<IMuxer> CreateRingMuxer(const boost::intrusive_ptr<PacketRing>& ring,
                                             const boost::intrusive_ptr<IMuxer>& file, const std::string& formatName);

}  // namespace Quolin::Proc
