// The stream processor: a control thread that sets up the file, delivers every report and
// finishes the file, one reading thread per stream, and a writing thread that takes their
// packets into the muxer, so that encoding goes on while the file is being written and synced
// to storage (a sync of a fast-growing file can take a few hundred milliseconds, longer than
// a capture stream's queue of pictures lasts). The reading threads begin before the set-up
// and read ahead while it lasts: an encoder may take most of a second to open on a loaded
// machine (x264 starting a thread per core and its buffers), longer than that queue too.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include <glog/logging.h>

#include "platform/media/IStreamProcessor.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};
// What a reader reads ahead of its encoder while the file is set up, at most: a second of
// media, and no more than this many frames of any length.
constexpr long long MAX_READ_AHEAD = 1000000;  // us
constexpr int MAX_READ_AHEAD_FRAMES = 64;

// What the processor's threads share. It lives as long as the processor object or the
// control thread, whichever goes last (a report may drop the last reference).
class Processing {
public:
    Processing(std::vector<boost::intrusive_ptr<IEncodedStream>> streams, boost::intrusive_ptr<IMuxer> muxer,
               std::vector<boost::intrusive_ptr<IPacketOutput>> outputs, size_t maxQueuedBytes)
        : streams(std::move(streams)),
          muxer(std::move(muxer)),
          outputs(std::move(outputs)),
          maxQueuedBytes(maxQueuedBytes),
          ended(this->streams.size())
    {
    }

    ~Processing()
    {
        for (Queued& queued : queue) av_packet_free(&queued.packet);
        for (AVPacket*& packet : spare) av_packet_free(&packet);
    }

    // The control thread's body.
    void Run();

    void SetEvents(IProcessingEvents* newEvents)
    {
        std::unique_lock<std::mutex> lock(mutex);
        events = newEvents;
        if (std::this_thread::get_id() != controlId) delivered.wait(lock, [&] { return !delivering; });
    }

    // Asks the threads to finish; silently: with no further report.
    void RequestStop(bool silently)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (silently) events = nullptr;
            if (finished) return;
            stopRequested = true;
            stopping.store(true);
            changed.notify_all();
        }
        TerminateSources();
    }

    bool OnControlThread()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::this_thread::get_id() == controlId;
    }

private:
    struct StreamEnd {
        bool ended = false;
        bool reported = false;
        long long frames = 0;
    };

    struct Queued {
        int index;
        AVPacket* packet;
        long long end;  // us
        size_t bytes;   // the packet's size: the muxer leaves it blank
    };

    // Rescales a stream's packets and queues them for the writing thread.
    class Sink final : public IPacketSink {
    public:
        Sink(Processing& processing, int index) : processing(processing), index(index) {}
        void WritePacket(AVPacket* packet) override { processing.Queue(index, packet); }

    private:
        Processing& processing;
        const int index;
    };

    void RunToEnd();
    void SetUp();
    void ReadStream(int index);
    // Until the file is set up: false when the source ended meanwhile.
    bool ReadAhead(IEncodedStream& stream, int& framesAhead);
    void Queue(int index, AVPacket* packet);
    // The writing thread's body: writes the queued packets in their order until the readers
    // are done and the queue is empty.
    void WritePackets();
    void Write(const Queued& queued);
    void EndWriting();
    void Fail(std::exception_ptr failure);
    void TerminateSources() noexcept;
    // The outputs beside the file: the streams once the file's header is written, and the end.
    void BeginOutputs();
    void EndOutputs() noexcept;
    // Delivers the reports that the reading threads have left, until the processing ends.
    void DeliverUntilEnd();
    void DeliverPending(std::unique_lock<std::mutex>& lock);
    template <class Report>
    void Deliver(Report report);

    const std::vector<boost::intrusive_ptr<IEncodedStream>> streams;
    const boost::intrusive_ptr<IMuxer> muxer;  // null: the outputs alone
    // Those whose Begin went well are kept; the control thread's until the writer starts.
    std::vector<boost::intrusive_ptr<IPacketOutput>> outputs;
    const size_t maxQueuedBytes;  // packets waiting for the writing thread, at most: a reader with more waits
    // Set up by the control thread before the reading threads start; read-only afterwards.
    std::vector<AVRational> encoderTimeBases;
    std::vector<AVRational> streamTimeBases;
    std::vector<std::thread> readers;  // the control thread's own
    std::thread writer;                // the control thread's own

    std::mutex mutex;
    std::condition_variable changed;    // something below changed
    std::condition_variable delivered;  // a report has returned
    IProcessingEvents* events = nullptr;  // guarded by mutex
    std::thread::id controlId;            // guarded by mutex
    bool delivering = false;              // guarded by mutex
    bool stopRequested = false;           // guarded by mutex
    bool finished = false;                // guarded by mutex; the control thread is done
    std::exception_ptr error;             // guarded by mutex; the first failure
    std::vector<StreamEnd> ended;         // guarded by mutex
    size_t endedCount = 0;                // guarded by mutex
    bool progressPending = false;         // guarded by mutex
    long long progressDuration = 0;       // guarded by mutex
    bool setUp = false;                   // guarded by mutex; the set-up is over, or failed
    std::atomic<bool> settingUp{true};    // the same, read by the readers as they read ahead
    std::atomic<bool> stopping{false};    // readers stop reading: a stop or a failure
    std::atomic<bool> failed{false};      // nothing more may be written
    std::atomic<long long> mediaBytes{0};  // of the packets written (the muxer took, or the outputs alone)

    std::mutex queueMutex;
    std::condition_variable queueChanged;  // a packet queued or written, writing ends, or a failure
    std::deque<Queued> queue;              // guarded by queueMutex
    std::vector<AVPacket*> spare;          // guarded by queueMutex; blank, for reuse
    size_t queuedBytes = 0;                // guarded by queueMutex; also the packet being written
    bool readersDone = false;              // guarded by queueMutex

    // The writing thread's; the control thread reads them once it has joined it.
    long long writtenEnd = 0;  // us
    long long nextProgress = IStreamProcessor::PROGRESS_INTERVAL;
};

void Processing::Run()
{
    {
        // Before any report, so that a report calling Stop knows where it runs.
        std::lock_guard<std::mutex> lock(mutex);
        controlId = std::this_thread::get_id();
    }
    RunToEnd();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
}

void Processing::RunToEnd()
{
    if (streams.empty()) {
        Deliver([](IProcessingEvents& sink) { sink.OnFinished(); });
        return;
    }
    try {
        for (size_t index = 0; index < streams.size(); ++index) {
            readers.emplace_back(&Processing::ReadStream, this, static_cast<int>(index));
        }
    } catch (...) {
        Fail(std::current_exception());
        std::lock_guard<std::mutex> lock(mutex);
        endedCount += streams.size() - readers.size();  // those never ran
    }
    if (!failed.load()) {
        try {
            SetUp();
        } catch (...) {
            Fail(std::current_exception());
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        setUp = true;
        settingUp.store(false);
        changed.notify_all();
    }
    if (!failed.load()) {
        Deliver([](IProcessingEvents& sink) { sink.OnStarted(); });
        try {
            writer = std::thread(&Processing::WritePackets, this);
        } catch (...) {
            Fail(std::current_exception());
        }
    }
    // After a failure this wakes the readers (the sources are terminated), so that they end.
    DeliverUntilEnd();
    for (std::thread& reader : readers) reader.join();
    EndWriting();
    {
        std::unique_lock<std::mutex> lock(mutex);
        DeliverPending(lock);
    }
    if (!failed.load() && muxer) {
        try {
            muxer->Finish();
        } catch (...) {
            Fail(std::current_exception());
        }
    }
    EndOutputs();

    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = error;
    }
    if (failure) {
        TerminateSources();  // nothing reads them any more
        if (muxer) muxer->Abort();
        Deliver([&](IProcessingEvents& sink) { sink.OnError(failure); });
        return;
    }
    const long long duration = writtenEnd;  // the writer is done
    const long long bytes = muxer ? muxer->GetBytesWritten() : mediaBytes.load(std::memory_order_relaxed);
    Deliver([&](IProcessingEvents& sink) { sink.OnProgress(duration, bytes); });
    Deliver([](IProcessingEvents& sink) { sink.OnFinished(); });
}

// The order of FFmpeg's muxing example: streams added, encoders opened (with global headers
// where the container wants them), parameters copied, file opened and header written, and
// only then the streams' time bases read, as the header may change them.
void Processing::SetUp()
{
    if (!muxer) {
        // The outputs alone: headers out of band suit them all (MPEG-TS repeats them with
        // each key frame, FLV needs them so).
        for (const auto& stream : streams) {
            stream->Open(true);
            encoderTimeBases.push_back(stream->GetCodecContext()->time_base);
        }
        streamTimeBases = encoderTimeBases;
        BeginOutputs();
        return;
    }
    for (const auto& stream : streams) {
        const int index = muxer->AddStream();
        stream->Open(muxer->NeedsGlobalHeader());
        muxer->SetStreamParameters(index, stream->GetCodecContext());
        encoderTimeBases.push_back(stream->GetCodecContext()->time_base);
    }
    muxer->WriteHeader();
    for (size_t index = 0; index < streams.size(); ++index) {
        streamTimeBases.push_back(muxer->GetStreamTimeBase(static_cast<int>(index)));
    }
    BeginOutputs();
}

void Processing::BeginOutputs()
{
    if (outputs.empty()) return;
    std::vector<AVCodecParameters*> parameters;
    std::vector<IPacketOutput::Stream> described;
    try {
        for (size_t index = 0; index < streams.size(); ++index) {
            AVCodecParameters* copy = avcodec_parameters_alloc();
            if (!copy) throw std::bad_alloc();
            parameters.push_back(copy);
            CheckFFmpeg(avcodec_parameters_from_context(copy, streams[index]->GetCodecContext()),
                        "Cannot describe a stream", "");
            described.push_back({copy, streamTimeBases[index]});
        }
    } catch (const std::exception& exception) {
        for (AVCodecParameters*& copy : parameters) avcodec_parameters_free(&copy);
        if (!muxer) throw;  // the outputs are all there is
        LOG(ERROR) << "The outputs beside " << muxer->GetPath().str() << " are left out: " << exception.what();
        outputs.clear();
        return;
    }
    std::vector<boost::intrusive_ptr<IPacketOutput>> begun;
    for (const auto& output : outputs) {
        try {
            output->Begin(described);
            begun.push_back(output);
        } catch (const std::exception& exception) {
            LOG(ERROR) << output->GetName() << ": left out: " << exception.what();
        }
    }
    for (AVCodecParameters*& copy : parameters) avcodec_parameters_free(&copy);
    outputs = std::move(begun);
}

void Processing::EndOutputs() noexcept
{
    for (const auto& output : outputs) output->End();
}

bool Processing::ReadAhead(IEncodedStream& stream, int& framesAhead)
{
    long long readAhead = 0;
    while (settingUp.load() && !stopping.load() && readAhead < MAX_READ_AHEAD && framesAhead < MAX_READ_AHEAD_FRAMES) {
        const long long duration = stream.ReadAhead();
        if (duration < 0) return false;
        readAhead += std::max(duration, 0LL);
        ++framesAhead;
    }
    return true;
}

void Processing::ReadStream(int index)
{
    IEncodedStream& stream = *streams[index];
    Sink sink(*this, index);
    try {
        int framesAhead = 0;
        const bool more = ReadAhead(stream, framesAhead);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return setUp; });
        }
        // What was read ahead is encoded also when a stop came meanwhile: it was recorded.
        for (; framesAhead > 0 && !failed.load(); --framesAhead) stream.EncodeNext(sink);
        while (more && !stopping.load() && stream.EncodeNext(sink)) {
        }
        if (!failed.load()) stream.Flush(sink);
    } catch (...) {
        Fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended[index].ended = true;
    ended[index].frames = stream.GetFramesRead();
    ++endedCount;
    changed.notify_all();
}

void Processing::Queue(int index, AVPacket* packet)
{
    av_packet_rescale_ts(packet, encoderTimeBases[index], streamTimeBases[index]);
    packet->stream_index = index;
    const long long end = packet->pts == AV_NOPTS_VALUE
                              ? 0
                              : av_rescale_q(packet->pts + packet->duration, streamTimeBases[index], MICROSECONDS);
    std::unique_lock<std::mutex> lock(queueMutex);
    queueChanged.wait(lock, [&] { return failed.load() || queuedBytes < maxQueuedBytes; });
    if (failed.load()) return;  // what comes after a failure is dropped
    AVPacket* held = nullptr;
    if (spare.empty()) {
        held = av_packet_alloc();
        if (!held) throw std::bad_alloc();
    } else {
        held = spare.back();
        spare.pop_back();
    }
    const size_t bytes = static_cast<size_t>(std::max(packet->size, 0));
    try {
        queue.push_back({index, held, end, bytes});
    } catch (...) {
        av_packet_free(&held);
        throw;
    }
    av_packet_move_ref(held, packet);
    queuedBytes += bytes;
    queueChanged.notify_all();
}

void Processing::WritePackets()
{
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        queueChanged.wait(lock, [&] { return !queue.empty() || readersDone; });
        if (queue.empty()) return;
        const Queued next = queue.front();
        queue.pop_front();
        lock.unlock();
        Write(next);
        av_packet_unref(next.packet);
        lock.lock();
        queuedBytes -= next.bytes;
        try {
            spare.push_back(next.packet);
        } catch (...) {
            AVPacket* lost = next.packet;
            av_packet_free(&lost);
        }
        queueChanged.notify_all();
    }
}

void Processing::EndWriting()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        readersDone = true;
    }
    queueChanged.notify_all();
    if (writer.joinable()) writer.join();
}

void Processing::Write(const Queued& queued)
{
    if (failed.load()) return;  // what comes after a failure is dropped
    // Before the muxer, which leaves the packet blank.
    for (const auto& output : outputs) output->WritePacket(*queued.packet);
    try {
        if (muxer) muxer->WritePacket(queued.packet);
    } catch (...) {
        Fail(std::current_exception());
        return;
    }
    mediaBytes.fetch_add(static_cast<long long>(queued.bytes), std::memory_order_relaxed);
    if (queued.end > writtenEnd) writtenEnd = queued.end;
    bool report = false;
    long long duration = 0;
    if (writtenEnd >= nextProgress) {
        nextProgress = (writtenEnd / IStreamProcessor::PROGRESS_INTERVAL + 1) * IStreamProcessor::PROGRESS_INTERVAL;
        report = true;
        duration = writtenEnd;
    }
    if (report) {
        std::lock_guard<std::mutex> lock(mutex);
        progressPending = true;
        progressDuration = duration;
        changed.notify_all();
    }
}

void Processing::Fail(std::exception_ptr failure)
{
    // FFmpeg failures inside an encoder do not know the file: name it.
    try {
        std::rethrow_exception(failure);
    } catch (const MediaError& mediaError) {
        if (mediaError.Path().empty() && muxer) {
            failure = std::make_exception_ptr(MediaError(mediaError.Action() + " for", muxer->GetPath().str(), mediaError.Code()));
        }
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = failure;
        failed.store(true);
        stopping.store(true);
        changed.notify_all();
    }
    // Readers waiting for room in the queue must wake to see the failure.
    { std::lock_guard<std::mutex> lock(queueMutex); }
    queueChanged.notify_all();
}

void Processing::TerminateSources() noexcept
{
    for (const auto& stream : streams) {
        try {
            stream->Terminate();
        } catch (const std::exception& exception) {
            LOG(ERROR) << "Cannot terminate a source stream: " << exception.what();
        }
    }
}

void Processing::DeliverUntilEnd()
{
    std::unique_lock<std::mutex> lock(mutex);
    bool terminated = false;
    for (;;) {
        changed.wait(lock, [&] {
            if (progressPending || error || stopRequested || endedCount == streams.size()) return true;
            for (const StreamEnd& end : ended) {
                if (end.ended && !end.reported) return true;
            }
            return false;
        });
        DeliverPending(lock);
        if (error && !terminated) {
            // Readers waiting for frames must wake to see the failure.
            terminated = true;
            lock.unlock();
            TerminateSources();
            lock.lock();
        }
        if (error || stopRequested || endedCount == streams.size()) break;
    }
    const bool clean = !error;
    lock.unlock();
    if (clean) Deliver([](IProcessingEvents& sink) { sink.OnStopping(); });
}

// Called and returns with lock held; delivers with it released.
void Processing::DeliverPending(std::unique_lock<std::mutex>& lock)
{
    if (progressPending && !error) {
        progressPending = false;
        const long long duration = progressDuration;
        lock.unlock();
        // A muxer may hold packets back (a MOV fragment until it is whole): the media it took
        // counts, so that the figure grows as the recording does.
        const long long media = mediaBytes.load(std::memory_order_relaxed);
        const long long bytes = muxer ? std::max(muxer->GetBytesWritten(), media) : media;
        Deliver([&](IProcessingEvents& sink) { sink.OnProgress(duration, bytes); });
        lock.lock();
    }
    for (size_t index = 0; index < ended.size(); ++index) {
        if (!ended[index].ended || ended[index].reported || error) continue;
        ended[index].reported = true;
        const long long frames = ended[index].frames;
        lock.unlock();
        Deliver([&](IProcessingEvents& sink) { sink.OnStreamEnded(static_cast<int>(index), frames); });
        lock.lock();
    }
}

template <class Report>
void Processing::Deliver(Report report)
{
    IProcessingEvents* target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = events;
        if (!target) return;
        delivering = true;
    }
    try {
        report(*target);
    } catch (const std::exception& exception) {
        LOG(ERROR) << "A processing report threw, ignored: " << exception.what();
    } catch (...) {
        LOG(ERROR) << "A processing report threw, ignored";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        delivering = false;
    }
    delivered.notify_all();
}

class StreamProcessor final : public virtual IStreamProcessor {
public:
    StreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                    const boost::intrusive_ptr<IMuxer>& muxer,
                    const std::vector<boost::intrusive_ptr<IPacketOutput>>& outputs, size_t maxQueuedBytes)
        : processing(std::make_shared<Processing>(streams, muxer, outputs, maxQueuedBytes))
    {
    }

    ~StreamProcessor() override
    {
        // No one else holds a reference, so no Stop runs now; a Start may still be leaving.
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!control.joinable()) return;
        processing->RequestStop(true);
        if (processing->OnControlThread()) {
            control.detach();  // destroyed from inside a report: the thread ends on its own
        } else {
            control.join();
        }
    }

    void SetEvents(IProcessingEvents* events) override { processing->SetEvents(events); }

    void Start() override
    {
        if (started.exchange(true)) return;
        std::lock_guard<std::mutex> lock(controlMutex);
        std::shared_ptr<Processing> shared = processing;
        control = std::thread([shared] { shared->Run(); });
    }

    void Stop() override
    {
        if (processing->OnControlThread()) {
            // From inside a report: the control thread finishes once the report returns.
            processing->RequestStop(false);
            return;
        }
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!control.joinable()) return;
        processing->RequestStop(false);
        control.join();
    }

    void RequestStop() override
    {
        // A stop asked for before the control thread runs is seen once it does; one after the
        // end is nothing to Processing.
        if (started.load()) processing->RequestStop(false);
    }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const std::shared_ptr<Processing> processing;
    std::mutex controlMutex;  // serialises Start, Stop and the destructor
    std::atomic<bool> started{false};
    std::thread control;      // guarded by controlMutex
};

boost::intrusive_ptr<IStreamProcessor> MakeStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                           const boost::intrusive_ptr<IMuxer>& muxer,
                                                           const std::vector<boost::intrusive_ptr<IPacketOutput>>& outputs,
                                                           size_t maxQueuedBytes)
{
    if (!muxer && !streams.empty() && outputs.empty()) {
        throw std::invalid_argument("A stream processor needs a muxer or an output");
    }
    for (const auto& stream : streams) {
        if (!stream) throw std::invalid_argument("A stream processor cannot read a null stream");
    }
    for (const auto& output : outputs) {
        if (!output) throw std::invalid_argument("A stream processor cannot write to a null output");
    }
    if (maxQueuedBytes == 0) throw std::invalid_argument("A stream processor needs room for a packet");
    return new StreamProcessor(streams, muxer, outputs, maxQueuedBytes);
}

}  // namespace

boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer)
{
    return MakeStreamProcessor(streams, muxer, {}, IStreamProcessor::MAX_QUEUED_BYTES);
}

boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer,
                                                             const std::vector<boost::intrusive_ptr<IPacketOutput>>& outputs)
{
    return MakeStreamProcessor(streams, muxer, outputs, IStreamProcessor::MAX_QUEUED_BYTES);
}

boost::intrusive_ptr<IStreamProcessor> CreateStreamProcessor(const std::vector<boost::intrusive_ptr<IEncodedStream>>& streams,
                                                             const boost::intrusive_ptr<IMuxer>& muxer, size_t maxQueuedBytes)
{
    return MakeStreamProcessor(streams, muxer, {}, maxQueuedBytes);
}

}  // namespace Quolin::Proc
