// The frame path: a splitter feeding K capture streams, against a plain baseline doing the
// same job without the framework (per consumer a std::mutex, a std::condition_variable and a
// std::deque of shared_ptr frames, dropping the oldest at the same bound). Both run in this
// binary, so the ratios come from one run on one machine.
//
// Jobs, each for audio-like (1024 stereo s16 samples) and video-like (1280x720 yuv420p)
// frames; the pixels and samples are shared by both designs, never copied:
// - NobodyReads/K: the producer's cost per frame and stream when nobody reads, so that every
//   push evicts (per_stream is the time per frame per stream).
// - PushThenRead/K: one thread queues a queue's worth and reads every stream empty: the cost
//   of a frame through a stream without a thread to wake.
// - Paced: one frame per millisecond to 4 readers blocked in their read; p50/p99 of the time
//   from the push to the read returning, CPU of all threads per frame, frames lost.
// - FastReaders/K: the producer pushes as fast as it can to K readers reading as fast as they
//   can; time per frame per stream, CPU per frame, frames lost.
// After the usual table it prints each splitter job's figures over those of its baseline (the
// medians of the repetitions). Run the two interleaved, so that both meet the same machine:
//   bench_framepath --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/IFormatCodec.h"

namespace {

using namespace Quolin;
using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Clock = std::chrono::steady_clock;


long long NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

long long ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

template <class T>
struct Kind;

// Frames follow one another without a gap or an overlap: each starts where the last ends, as
// a device stamps them (sound by its samples: stamps rounded to whole frame periods would
// drift from them, 16 ppm here, and be followed as a drifting clock).
template <>
struct Kind<IStreamAudio> {
    static constexpr long long SAMPLES = 1024;
    // Microseconds from the first frame to frame sequence, and back.
    static long long TimeOf(long long sequence) { return av_rescale(sequence * SAMPLES, 1'000'000, 48000); }
    static long long SequenceAt(long long time) { return av_rescale(time, 48000, 1'000'000 * SAMPLES); }
    static boost::intrusive_ptr<Proc::IDataAudio> Frame()
    {
        return Proc::DataAudioFF::CreateBySampleCount({48000, 2, Proc::SampleFmt::S16}, 1024);
    }
    static boost::intrusive_ptr<Proc::IFormatCodecAudio> Format()
    {
        return Proc::IFormatCodecAudio::Create({48000, 2, Proc::SampleFmt::S16});
    }
};

template <>
struct Kind<IStreamVideo> {
    static constexpr long long STEP = 33333;  // microseconds: 30 pictures a second
    static long long TimeOf(long long sequence) { return sequence * STEP; }
    static long long SequenceAt(long long time) { return time / STEP; }
    static boost::intrusive_ptr<Proc::IDataVideo> Frame()
    {
        auto frame = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, {1280, 720}, nullptr);
        frame->SetDuration(STEP);
        return frame;
    }
    static boost::intrusive_ptr<Proc::IFormatCodecVideo> Format()
    {
        return Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, {1280, 720}, Core::Rational(30));
    }
};

// Counts the frames a stream had to drop.
template <class D>
class LossCounter : public Grabix::ICaptureStreamObserver<D> {
public:
    void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override { lost.fetch_add(1, std::memory_order_relaxed); }
    void OnFirstFrame(const boost::intrusive_ptr<const D>&) override {}
    std::atomic<long long> lost{0};
};

// The splitter with K capture streams on one time line.
template <class T>
class SplitterRig {
public:
    using D = typename T::DataType;
    static constexpr size_t BOUND = Grabix::CaptureStreamBase<T>::MAX_QUEUED_FRAMES;
    static constexpr long long ORIGIN = 1'000'000;

    SplitterRig(int consumers, bool countLosses) : counters(static_cast<size_t>(consumers))
    {
        splitter->SetFormatCodec(Kind<T>::Format());
        (*timeShift)(ORIGIN, "origin");
        for (int k = 0; k < consumers; ++k) {
            auto stream = splitter->CreateStream("reader" + std::to_string(k), countLosses ? &counters[k] : nullptr);
            stream->SetTimeShift(timeShift);
            streams.push_back(stream);
        }
    }
    ~SplitterRig()
    {
        // Each stream takes 200 ms to leave; let them leave together.
        std::vector<std::future<void>> leaving;
        for (auto& stream : streams) leaving.push_back(std::async(std::launch::async, [s = std::move(stream)]() mutable { s.reset(); }));
    }

    // As a producer does: a new frame object over the shared samples or pixels.
    void Push(long long sequence)
    {
        boost::intrusive_ptr<D> frame = source->Clone(false);
        frame->SetTime(ORIGIN + Kind<T>::TimeOf(sequence));
        const boost::intrusive_ptr<const D> pushed(std::move(frame));
        splitter->PushFrame(pushed);
    }
    boost::intrusive_ptr<D> Read(int consumer) { return streams[static_cast<size_t>(consumer)]->GetData(); }
    static long long Sequence(const boost::intrusive_ptr<D>& frame) { return Kind<T>::SequenceAt(frame->GetTime()); }
    void Stop() { splitter->Stop(); }
    long long Lost() const
    {
        long long lost = 0;
        for (const auto& counter : counters) lost += counter.lost.load();
        return lost;
    }

private:
    boost::intrusive_ptr<D> source = Kind<T>::Frame();
    boost::intrusive_ptr<Grabix::IStreamProviderSplitter<T>> splitter = Grabix::StreamSplitter<T>::Create();
    boost::intrusive_ptr<Grabix::TimeShift> timeShift = Grabix::TimeShift::Create();
    std::vector<LossCounter<D>> counters;
    std::vector<boost::intrusive_ptr<Grabix::ICaptureStream<T>>> streams;
};

// The plain baseline.
struct BaselineFrame {
    long long time;
    long long duration;
    boost::intrusive_ptr<const Proc::IData> payload;  // shared samples or pixels
};
using BaselineFramePtr = std::shared_ptr<const BaselineFrame>;

class BaselineQueue {
public:
    explicit BaselineQueue(size_t bound) : bound(bound) {}

    void Push(const BaselineFramePtr& frame)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;
            if (frames.size() >= bound) {
                frames.pop_front();
                ++lost;
            }
            frames.push_back(frame);
        }
        available.notify_one();
    }
    BaselineFramePtr Pop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        available.wait(lock, [this] { return stopped || !frames.empty(); });
        if (stopped) return nullptr;
        BaselineFramePtr frame = std::move(frames.front());
        frames.pop_front();
        return frame;
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        available.notify_all();
    }
    long long Lost()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lost;
    }

private:
    const size_t bound;
    std::mutex mutex;
    std::condition_variable available;
    std::deque<BaselineFramePtr> frames;  // guarded by mutex
    bool stopped = false;                 // guarded by mutex
    long long lost = 0;                   // guarded by mutex
};

template <class T>
class BaselineRig {
public:
    static constexpr size_t BOUND = Grabix::CaptureStreamBase<T>::MAX_QUEUED_FRAMES;

    BaselineRig(int consumers, bool)
    {
        for (int k = 0; k < consumers; ++k) queues.push_back(std::make_unique<BaselineQueue>(BOUND));
    }
    void Push(long long sequence)
    {
        const auto frame = std::make_shared<const BaselineFrame>(
            BaselineFrame{Kind<T>::TimeOf(sequence), source->GetDuration(), source});
        for (auto& queue : queues) queue->Push(frame);
    }
    BaselineFramePtr Read(int consumer) { return queues[static_cast<size_t>(consumer)]->Pop(); }
    static long long Sequence(const BaselineFramePtr& frame) { return Kind<T>::SequenceAt(frame->time); }
    void Stop()
    {
        for (auto& queue : queues) queue->Stop();
    }
    long long Lost() const
    {
        long long lost = 0;
        for (const auto& queue : queues) lost += queue->Lost();
        return lost;
    }

private:
    boost::intrusive_ptr<const Proc::IData> source = Kind<T>::Frame();
    std::vector<std::unique_ptr<BaselineQueue>> queues;
};

// Seconds per frame per stream, from the measured time.
benchmark::Counter PerStream(long long frames, int consumers)
{
    return benchmark::Counter(static_cast<double>(frames) * consumers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Rig>
void NobodyReads(benchmark::State& state)
{
    const int consumers = static_cast<int>(state.range(0));
    Rig rig(consumers, false);
    long long sequence = 0;
    for (size_t i = 0; i <= Rig::BOUND; ++i) rig.Push(sequence++);  // full from the start
    for (auto _ : state) rig.Push(sequence++);
    state.counters["per_stream"] = PerStream(state.iterations(), consumers);
}

// One thread fills the queues, then reads them empty: the cost per frame of queueing and
// handing out, without a thread to wake (per_frame is the time per frame per stream).
template <class Rig>
void PushThenRead(benchmark::State& state)
{
    const int consumers = static_cast<int>(state.range(0));
    Rig rig(consumers, false);
    long long sequence = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < Rig::BOUND; ++i) rig.Push(sequence++);
        for (int k = 0; k < consumers; ++k) {
            for (size_t i = 0; i < Rig::BOUND; ++i) benchmark::DoNotOptimize(rig.Read(k));
        }
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(Rig::BOUND) * consumers,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

long long Percentile(std::vector<long long>& values, double fraction)
{
    if (values.empty()) return 0;
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

template <class Rig>
void Paced(benchmark::State& state)
{
    constexpr int CONSUMERS = 4;
    constexpr long long FRAMES = 3000;
    constexpr long long WARM_UP = 50;  // left out of the latencies
    for (auto _ : state) {
        Rig rig(CONSUMERS, true);
        std::vector<long long> pushed(FRAMES);
        std::vector<std::vector<long long>> latencies(CONSUMERS);
        std::vector<std::thread> readers;
        for (int k = 0; k < CONSUMERS; ++k) {
            latencies[k].reserve(FRAMES);
            readers.emplace_back([&, k] {
                while (auto frame = rig.Read(k)) {
                    const long long now = NowNs();
                    const long long sequence = Rig::Sequence(frame);
                    if (sequence >= WARM_UP) latencies[k].push_back(now - pushed[sequence]);
                    if (sequence == FRAMES - 1) break;  // the newest frame is never evicted
                }
            });
        }
        const long long cpuBefore = ProcessCpuNs();
        auto next = Clock::now();
        for (long long n = 0; n < FRAMES; ++n) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            pushed[n] = NowNs();
            rig.Push(n);
        }
        for (auto& reader : readers) reader.join();
        const long long cpu = ProcessCpuNs() - cpuBefore;
        rig.Stop();

        std::vector<long long> all;
        for (auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
        state.counters["p50_us"] = static_cast<double>(Percentile(all, 0.50)) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(Percentile(all, 0.99)) / 1000.0;
        state.counters["cpu_us_per_frame"] = static_cast<double>(cpu) / FRAMES / 1000.0;
        state.counters["lost"] = static_cast<double>(rig.Lost());
    }
}

template <class Rig>
void FastReaders(benchmark::State& state)
{
    const int consumers = static_cast<int>(state.range(0));
    constexpr long long FRAMES = 30'000;
    for (auto _ : state) {
        Rig rig(consumers, true);
        std::atomic<long long> read{0};
        std::vector<std::thread> readers;
        for (int k = 0; k < consumers; ++k) {
            readers.emplace_back([&, k] {
                long long mine = 0;
                while (auto frame = rig.Read(k)) {
                    ++mine;
                    if (Rig::Sequence(frame) == FRAMES - 1) break;
                }
                read += mine;
            });
        }
        const long long cpuBefore = ProcessCpuNs();
        const auto start = Clock::now();
        for (long long n = 0; n < FRAMES; ++n) rig.Push(n);
        for (auto& reader : readers) reader.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const long long cpu = ProcessCpuNs() - cpuBefore;
        rig.Stop();
        state.counters["per_stream"] = PerStream(FRAMES, consumers);
        state.counters["cpu_us_per_frame"] = static_cast<double>(cpu) / FRAMES / 1000.0;
        state.counters["lost"] = static_cast<double>(rig.Lost());
        state.counters["read"] = static_cast<double>(read.load());
    }
}

void NobodyReadsArgs(benchmark::internal::Benchmark* bench) { bench->Arg(1)->Arg(4)->Arg(8)->Iterations(400'000); }
void FastReadersArgs(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(NobodyReads, SplitterRig<IStreamAudio>)->Name("NobodyReads/Audio/Splitter")->Apply(NobodyReadsArgs);
BENCHMARK_TEMPLATE(NobodyReads, BaselineRig<IStreamAudio>)->Name("NobodyReads/Audio/Baseline")->Apply(NobodyReadsArgs);
BENCHMARK_TEMPLATE(NobodyReads, SplitterRig<IStreamVideo>)->Name("NobodyReads/Video/Splitter")->Apply(NobodyReadsArgs);
BENCHMARK_TEMPLATE(NobodyReads, BaselineRig<IStreamVideo>)->Name("NobodyReads/Video/Baseline")->Apply(NobodyReadsArgs);

BENCHMARK_TEMPLATE(PushThenRead, SplitterRig<IStreamAudio>)->Name("PushThenRead/Audio/Splitter")->Arg(1)->Arg(4);
BENCHMARK_TEMPLATE(PushThenRead, BaselineRig<IStreamAudio>)->Name("PushThenRead/Audio/Baseline")->Arg(1)->Arg(4);
BENCHMARK_TEMPLATE(PushThenRead, SplitterRig<IStreamVideo>)->Name("PushThenRead/Video/Splitter")->Arg(1)->Arg(4);
BENCHMARK_TEMPLATE(PushThenRead, BaselineRig<IStreamVideo>)->Name("PushThenRead/Video/Baseline")->Arg(1)->Arg(4);

BENCHMARK_TEMPLATE(Paced, SplitterRig<IStreamAudio>)->Name("Paced/Audio/Splitter")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Paced, BaselineRig<IStreamAudio>)->Name("Paced/Audio/Baseline")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Paced, SplitterRig<IStreamVideo>)->Name("Paced/Video/Splitter")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Paced, BaselineRig<IStreamVideo>)->Name("Paced/Video/Baseline")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(FastReaders, SplitterRig<IStreamAudio>)->Name("FastReaders/Audio/Splitter")->Apply(FastReadersArgs);
BENCHMARK_TEMPLATE(FastReaders, BaselineRig<IStreamAudio>)->Name("FastReaders/Audio/Baseline")->Apply(FastReadersArgs);
BENCHMARK_TEMPLATE(FastReaders, SplitterRig<IStreamVideo>)->Name("FastReaders/Video/Splitter")->Apply(FastReadersArgs);
BENCHMARK_TEMPLATE(FastReaders, BaselineRig<IStreamVideo>)->Name("FastReaders/Video/Baseline")->Apply(FastReadersArgs);

// The console table, then each splitter job over its baseline: the medians over the
// repetitions of the figures both report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& figures = values[run.run_name.str()];
            for (const auto& [counter, value] : run.counters) figures[counter].push_back(value.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nSplitter over its baseline (medians):\n");
        for (const auto& [name, figures] : values) {
            const size_t at = name.find("/Splitter");
            if (at == std::string::npos) continue;
            const auto baseline = values.find(std::string(name).replace(at, 9, "/Baseline"));
            if (baseline == values.end()) continue;
            std::string line;
            // The counters both report, with the scale to print them in: per_ ones are seconds.
            const std::pair<const char*, double> counters[] = {{"per_stream", 1e9},     {"per_frame", 1e9}, {"p50_us", 1},
                                                               {"p99_us", 1},          {"cpu_us_per_frame", 1}};
            for (const auto& [counter, scale] : counters) {
                const auto mine = figures.find(counter);
                const auto theirs = baseline->second.find(counter);
                if (mine == figures.end() || theirs == baseline->second.end()) continue;
                const double base = Median(theirs->second);
                if (base <= 0) continue;
                char part[112];
                std::snprintf(part, sizeof part, "  %s%s %.3g / %.3g = %.2f", counter, scale == 1 ? "" : "_ns",
                              Median(mine->second) * scale, base * scale, Median(mine->second) / base);
                line += part;
            }
            std::printf("%-32s%s\n", std::string(name).erase(at, 9).c_str(), line.c_str());
        }
    }

private:
    static double Median(std::vector<double> all)
    {
        std::sort(all.begin(), all.end());
        const size_t half = all.size() / 2;
        return all.size() % 2 ? all[half] : (all[half - 1] + all[half]) / 2;
    }

    // run name -> counter -> one value per repetition
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
};

}  // namespace

int main(int argc, char** argv)
{
    // A recording runs many threads. Once a process has had a second thread, the C library's
    // allocator and the standard library's shared_ptr take their thread-safe paths for good:
    // start one first, so that every job runs in that state and not only those after the
    // first rig's threads.
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
