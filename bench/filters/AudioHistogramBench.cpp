// What one audio-histogram picture costs: 48 kHz stereo float audio in, 520 x 390 yuv420p
// pictures out (ahistogram and the conversion libavfilter inserts). A picture covers 40 ms of
// audio, so pictures per second divided by 25 is how many times faster than real time the
// filter draws.

#include <cmath>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/IFilterFactory.h"
#include "platform/media/ImplNames.h"

namespace {

using namespace Quolin::Proc;

constexpr int RATE = 48000;
constexpr int SAMPLES = 1024;

// An endless tone: one frame of samples handed out again and again with advancing times.
class EndlessTone final : public virtual IStreamAudio {
public:
    EndlessTone() : frame(DataAudioFF::CreateBySampleCount(SampleInfo{RATE, 2, SampleFmt::FLTP}, SAMPLES))
    {
        AVFrame* samples = const_cast<AVFrame*>(frame->GetAVFrame());
        for (int channel = 0; channel < 2; ++channel) {
            auto* plane = reinterpret_cast<float*>(samples->extended_data[channel]);
            for (int i = 0; i < SAMPLES; ++i) plane[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 375.0 * i / RATE));
        }
    }

    boost::intrusive_ptr<IDataAudio> GetData() override
    {
        auto next = frame->Clone(false);
        next->SetTime(AudioDuration(sent, RATE));
        sent += SAMPLES;
        return next;
    }
    boost::intrusive_ptr<IFormatCodecAudio> GetFormatCodec() override { return nullptr; }
    void StreamOp0(long long) override {}
    Quolin::Core::Property StreamOp1() override { return Quolin::Core::Property(); }
    long long GetDuration() override { return 0; }
    long long GetPosition() override { return 0; }
    boost::intrusive_ptr<IData> GetDataBase() override { return GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Quolin::Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Quolin::Core::Property StreamOp9() override { return Quolin::Core::Property(); }
    void Terminate() override {}
    bool IsTerminated() override { return false; }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

private:
    Quolin::Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<DataAudioFF> frame;
    long long sent = 0;
};

void BM_HistogramPicture(benchmark::State& state)
{
    auto filter = CreateFilterFactory()->CreateFilter(new EndlessTone, ImplNames::DEFAULT);
    SettingsAudioHistogram settings;
    settings.width = static_cast<int>(state.range(0));
    settings.height = static_cast<int>(state.range(1));
    filter->SetSettings(settings);
    filter->GetData();  // builds the graph
    for (auto _ : state) benchmark::DoNotOptimize(filter->GetData());
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistogramPicture)->Args({520, 390})->Args({1280, 720})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
