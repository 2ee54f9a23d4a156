#pragma once
// The stream processor: reads encoded streams, each on a thread of its own, and interleaves
// their packets into one muxer's file. It is what turns a recording's streams into a file.
//
//   auto processor = CreateStreamProcessor({audioEncoded, videoEncoded}, muxer);
//   processor->SetEvents(&events);   // not owned; must outlive the processor's reports
//   processor->Start();              // returns at once
//   ...
//   processor->Stop();               // the file is finished and closed when this returns
//   processor->RequestStop();        // or: returns at once, OnFinished says when it is
//
// What happens, in order, on the processor's threads:
//   1. each encoder is opened and its stream added to the muxer; the file is created and its
//      header written; then OnStarted. Meanwhile each stream's reading thread reads ahead
//      from its source (up to a second of media), so that a source that holds only a few
//      frames does not overflow while an encoder opens, which may take most of a second on
//      a loaded machine;
//   2. each stream is read on a thread of its own, so that a stream that stalls never holds
//      up another; its packets are interleaved into the file by a writing thread, so that
//      encoding goes on while the file is written and synced to storage (up to
//      MAX_QUEUED_BYTES of packets wait for it; beyond that a stream waits). OnProgress comes with every
//      PROGRESS_INTERVAL of media written, OnStreamEnded when a stream's source has ended;
//   3. once every stream has ended, or Stop was called: OnStopping; the encoders are drained,
//      the trailer written and the file closed; a last OnProgress, then OnFinished.
// Any failure (the file cannot be created, the disk is full, an encoder refuses its input)
// ends the processing at once: nothing more is written, the file is closed as it is, and
// OnError brings the exception (a MediaError for FFmpeg's failures, carrying FFmpeg's reason
// and the file's path). OnError or OnFinished is the last report, exactly one of them.
// With no streams there is no file: OnFinished comes at once.
//
// Threads: Start, Stop and SetEvents may be called from any thread, one at a time; RequestStop
// from any thread at any time, also alongside them. Reports
// arrive one at a time, on the processor's own thread, never on the caller's; a report may
// call Stop (which then returns at once and the processing finishes after the report
// returns) and may drop the last reference to the processor.

#include <cstddef>
#include <exception>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/media/ICodecFactory.h"
#include "platform/media/IMuxer.h"
#include "platform/media/IPacketOutput.h"

namespace Quolin::Proc {

// What a processor reports. Called on the processor's thread, one report at a time.
class QUOLIN_INTERFACE IProcessingEvents {
public:
    virtual ~IProcessingEvents() = default;
    // Processing failed and has ended; error is what was thrown.
    virtual void OnError(std::exception_ptr error) = 0;
    // The file exists and its header is written: frames are being read and encoded.
    virtual void OnStarted() = 0;
    // duration: microseconds of media written so far (the end of the latest packet of any
    // stream); bytes: what has been written so far: the file's size, or the media the muxer
    // took when that is more (it may hold packets back, a MOV fragment until it is whole);
    // the report after OnStopping gives the finished file's size.
    virtual void OnProgress(long long duration, long long bytes) = 0;
    // The source of stream streamIndex (its place in the processor's list) has ended after
    // frames frames.
    virtual void OnStreamEnded(int streamIndex, long long frames) = 0;
    // No more frames are read: the encoders are drained and the file is finished.
    virtual void OnStopping() = 0;
    // The file is complete and closed.
    virtual void OnFinished() = 0;
};

class QUOLIN_INTERFACE IStreamProcessor : public virtual Core::IRefCountable {
public:
    // Media time between two OnProgress reports (us).
    static constexpr long long PROGRESS_INTERVAL = 500000;
    // Bytes of packets that wait for the writing thread at most; a stream with more to
    // queue waits for room. Enough for a second of QuickTime Animation at 1080p60, hundreds
    // of seconds of H.264 at 4K.
    static constexpr size_t MAX_QUEUED_BYTES = 256 << 20;

    // Where reports go (null: nowhere); call before Start. Once SetEvents returns, the sink
    // it replaced gets no further report, unless SetEvents is called from inside one of its
    // reports, which then is the last.
    virtual void SetEvents(IProcessingEvents* events) = 0;
    // Starts processing on the processor's threads and returns at once. A second Start does
    // nothing.
    virtual void Start() = 0;
    // Stops reading (the sources are terminated, so that a reader waiting for a frame wakes),
    // finishes the file and waits until OnFinished or OnError has been delivered. Called from
    // inside a report, it returns at once and the processing finishes afterwards. Nothing
    // happens before Start or after the end.
    virtual void Stop() = 0;
    // Stop without the wait: stops reading and returns at once, from any thread; the file is
    // finished on the processor's threads and OnFinished or OnError says when. A host's loop
    // thus stays free while a slow disk takes the file's end (and several processors finish
    // at once). Nothing happens before Start or after the end.
    virtual void RequestStop() = 0;

protected:
    ~IStreamProcessor() override = default;
};

// A processor writing streams into muxer; streams are added to the muxer in list order.
// Destroying a processor that is still running stops it as Stop does, but reports nothing.
// outputs get the same packets beside the file (IPacketOutput), in the muxer's time bases:
// Begin once the file's header is written, each packet as it goes into the file, End once
// the file is finished or has failed. What an output does is never the file's concern: one
// whose Begin throws is said and left out. With outputs, muxer may be null: the encoders
// (opened with global headers) then feed the outputs alone, the packets in the encoders'
// time bases, and OnProgress gives the bytes of the packets they took.
boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer);
// The same with outputs beside the file (see above).
boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer,
                                                             const std::vector<boost::intrusive_ptr<IPacketOutput>>& outputs);
// The same with at most maxQueuedBytes (at least 1) of packets waiting for the writing thread
// instead of MAX_QUEUED_BYTES: a test's way to fill the queue with a few small packets.
boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer, size_t maxQueuedBytes);

}  // namespace Quolin::Proc
