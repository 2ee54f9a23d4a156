// One producer pushes a million small frames into a splitter while eight consumers keep
// making streams, reading them (sometimes too slowly, so that frames are evicted) and
// dropping them, and another thread stops the splitter at a random moment. Meant for
// ThreadSanitizer; every stream's frames are checked for order and accounted for.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"

namespace Quolin::Grabix {
namespace {

using Proc::IDataAudio;
using Proc::IStreamAudio;

constexpr long long FRAMES = 1'000'000;  // at least; the producer goes on until the stop
constexpr int CONSUMERS = 8;
constexpr long long MIN_STREAMS = 4 * CONSUMERS;  // made and dropped before the stop
constexpr long long STEP = 20;  // microseconds between frame times
constexpr long long QUEUE_BOUND = static_cast<long long>(CaptureStreamBase<IStreamAudio>::MAX_QUEUED_FRAMES);
constexpr long long SKIP_EVERY = 997;
constexpr long long DECODING_ERROR_EVERY = 5003;

// How far the producer has got, with a way to wait for it. The producer takes the lock only
// when it reaches the nearest point a consumer waits for.
class Progress {
public:
    void Completed(long long pushes)
    {
        completed.store(pushes);
        if (pushes < nextWake.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        targets.erase(targets.begin(), targets.upper_bound(pushes));
        nextWake.store(targets.empty() ? LLONG_MAX : *targets.begin());
        changed.notify_all();
    }
    void Finish()
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
    }
    long long Get() const { return completed.load(); }
    // Until at least pushes pushes have completed, or the producer has finished.
    void WaitFor(long long pushes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (finished || completed.load() >= pushes) return;
        targets.insert(pushes);
        nextWake.store(*targets.begin());
        changed.wait(lock, [&] { return finished || completed.load() >= pushes; });
    }

private:
    std::atomic<long long> completed{0};
    std::atomic<long long> nextWake{LLONG_MAX};
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<long long> targets;  // guarded by mutex; what consumers wait for
    bool finished = false;             // guarded by mutex
};

// What one stream reported to its observer on the producer's thread.
class Reports : public ICaptureStreamObserver<IDataAudio> {
public:
    explicit Reports(const AVFrame* producerSkips) : producerSkips(producerSkips) {}

    void OnFrameSkipped(const boost::intrusive_ptr<const IDataAudio>& frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frame->GetAVFrame() == producerSkips) {
            ++skippedByProducer;
        } else {
            evicted.push_back(frame->GetTime() / STEP);
        }
    }
    void OnFirstFrame(const boost::intrusive_ptr<const IDataAudio>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++firstFrames;
    }

    const AVFrame* const producerSkips;
    std::mutex mutex;
    std::vector<long long> evicted;  // guarded by mutex; sequence numbers
    long long skippedByProducer = 0;  // guarded by mutex
    int firstFrames = 0;              // guarded by mutex
};

struct Totals {
    long long streams = 0;
    long long read = 0;
    long long evicted = 0;
    long long fillers = 0;
    long long skippedByProducer = 0;
};

TEST(StreamSplitterStress, EveryStreamHandsOutItsFramesInOrderAndAccountsForEveryFrame)
{
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    const Proc::SampleInfo info{1'000'000 / STEP, 1, Proc::SampleFmt::S16};
    auto splitter = StreamSplitter<IStreamAudio>::Create();
    splitter->SetFormatCodec(Proc::IFormatCodecAudio::Create(info));
    auto timeShift = TimeShift::Create();
    const long long base = Core::GetUpTime();
    (*timeShift)(base, "origin");  // frame n lands at n * STEP on every stream's time line

    // One sample (STEP long): each frame begins where the last ends, as a stream hands them out.
    auto producerFrame = Proc::DataAudioFF::CreateBySampleCount(info, 1);
    auto skipFrame = Proc::DataAudioFF::CreateBySampleCount(info, 1);
    const AVFrame* payload = producerFrame->GetAVFrame();
    Progress progress;

    // The stop comes once the producer has passed a random frame and enough streams have come
    // and gone; the producer goes on until it has pushed FRAMES and the stop is over.
    const long long stopAt = std::uniform_int_distribution<long long>(FRAMES / 2, FRAMES * 9 / 10)(random);
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopFrameReached = false;  // guarded by stopMutex
    long long streamsDropped = 0;   // guarded by stopMutex
    int consumersGone = 0;          // guarded by stopMutex; also those that bailed out on a failure
    std::atomic<bool> stopped{false};

    std::thread producer([&] {
        const boost::intrusive_ptr<const IDataAudio> frame(producerFrame);
        const boost::intrusive_ptr<const IDataAudio> skipped(skipFrame);
        for (long long n = 0; n < FRAMES || !stopped.load(); ++n) {
            producerFrame->SetTime(base + n * STEP);
            splitter->PushFrame(frame);
            if (n % SKIP_EVERY == 0) {
                skipFrame->SetTime(base + n * STEP);
                splitter->SkipFrame(skipped);
            }
            if (n % DECODING_ERROR_EVERY == 0) splitter->ReportDecodingError();
            progress.Completed(n + 1);
            if (n == stopAt) {
                std::lock_guard<std::mutex> lock(stopMutex);
                stopFrameReached = true;
                stopSignal.notify_all();
            }
        }
        progress.Finish();
    });
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(stopMutex);
        stopSignal.wait(lock, [&] {
            return stopFrameReached && (streamsDropped >= MIN_STREAMS || consumersGone == CONSUMERS);
        });
        lock.unlock();
        splitter->Stop();
        stopped = true;
    });

    std::mutex totalsMutex;
    Totals totals;
    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; ++c) {
        const unsigned consumerSeed = static_cast<unsigned>(random());
        consumers.emplace_back([&, c, consumerSeed] {
            // Counted however the thread ends, so that a failed assertion cannot keep the stop away.
            struct Leaving {
                ~Leaving()
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++gone;
                    signal.notify_all();
                }
                std::mutex& mutex;
                std::condition_variable& signal;
                int& gone;
            } leaving{stopMutex, stopSignal, consumersGone};
            std::mt19937 choice(consumerSeed);
            Totals mine;
            for (int round = 0;; ++round) {
                Reports reports(skipFrame->GetAVFrame());
                auto stream = splitter->CreateStream("c" + std::to_string(c) + "." + std::to_string(round), &reports);
                if (!stream) break;  // stopped
                stream->SetTimeShift(timeShift);
                ++mine.streams;

                // Read in batches: let the producer get ahead, then take what is queued. Now and
                // then fall behind by more than the queue holds, so that the stream has to evict,
                // or read frame by frame, waiting for each.
                const int batches = std::uniform_int_distribution<int>(1, 40)(choice);
                std::vector<long long> read;
                bool ended = false;
                for (int batch = 0; batch < batches && !ended; ++batch) {
                    const long long ahead = std::uniform_int_distribution<long long>(1, 2 * QUEUE_BOUND)(choice);
                    long long frames = 0;
                    if (choice() % 8 == 0) {
                        frames = std::uniform_int_distribution<long long>(1, 50)(choice);
                    } else {
                        progress.WaitFor(progress.Get() + ahead);
                        frames = static_cast<long long>(
                            dynamic_cast<CaptureStreamBase<IStreamAudio>&>(*stream).GetQueueCounts().queued);
                    }
                    for (long long i = 0; i < frames; ++i) {
                        auto frame = stream->GetData();
                        if (!frame) {
                            ended = true;  // terminated by the stop
                            break;
                        }
                        if (frame->GetAVFrame() != payload) {
                            ++mine.fillers;  // the producer was starved for a whole time-out
                            ended = true;
                            break;
                        }
                        ASSERT_EQ(frame->GetTime() % STEP, 0);
                        const long long sequence = frame->GetTime() / STEP;
                        ASSERT_TRUE(read.empty() || sequence > read.back())
                            << "frame " << sequence << " after " << read.back();
                        read.push_back(sequence);
                    }
                }
                stream->Terminate();
                // A delivery already under way may still queue or evict one frame; wait for it.
                progress.WaitFor(progress.Get() + 1);

                const auto counts = dynamic_cast<CaptureStreamBase<IStreamAudio>&>(*stream).GetQueueCounts();
                std::vector<long long> evicted;
                {
                    std::lock_guard<std::mutex> lock(reports.mutex);
                    evicted = reports.evicted;
                    mine.skippedByProducer += reports.skippedByProducer;
                    EXPECT_LE(reports.firstFrames, 1);
                }
                EXPECT_EQ(counts.accepted, static_cast<long long>(read.size() + evicted.size() + counts.queued))
                    << "read " << read.size() << ", evicted " << evicted.size() << ", queued " << counts.queued;
                ASSERT_TRUE(std::is_sorted(evicted.begin(), evicted.end()));
                // Read and evicted frames together are one unbroken run of the producer's frames.
                std::vector<long long> all;
                std::merge(read.begin(), read.end(), evicted.begin(), evicted.end(), std::back_inserter(all));
                for (size_t i = 1; i < all.size(); ++i) {
                    ASSERT_EQ(all[i], all[i - 1] + 1) << "lost or doubled between " << all[i - 1] << " and " << all[i];
                }
                mine.read += static_cast<long long>(read.size());
                mine.evicted += static_cast<long long>(evicted.size());
                stream.reset();
                std::lock_guard<std::mutex> lock(stopMutex);
                ++streamsDropped;
                stopSignal.notify_all();
            }
            std::lock_guard<std::mutex> lock(totalsMutex);
            totals.streams += mine.streams;
            totals.read += mine.read;
            totals.evicted += mine.evicted;
            totals.fillers += mine.fillers;
            totals.skippedByProducer += mine.skippedByProducer;
        });
    }

    producer.join();
    stopper.join();
    for (std::thread& consumer : consumers) consumer.join();

    EXPECT_FALSE(splitter->CreateStream("after", nullptr));
    EXPECT_GE(totals.streams, CONSUMERS);
    EXPECT_GT(totals.read, 0);
    EXPECT_GT(totals.evicted, 0);
    EXPECT_GT(totals.skippedByProducer, 0);
    EXPECT_GE(progress.Get(), FRAMES);
    std::cout << progress.Get() << " frames, stop after frame " << stopAt << ": " << totals.streams << " streams, " << totals.read << " read, "
              << totals.evicted << " evicted, " << totals.skippedByProducer << " producer skips, " << totals.fillers
              << " fillers\n";
}

}  // namespace
}  // namespace Quolin::Grabix
