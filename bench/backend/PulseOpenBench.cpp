// How long a PulseAudio source takes to open: from DeviceReader::Open until its first frame
// is in hand (Open returns with it), on a private daemon's null-sink monitor.
// - Running: the sink already renders (another reader records it), as a microphone in use.
// - FreshSink: a sink loaded just before, whose first stream starts it; the null sink gives
//   nothing for its first block, so this shows what the server itself needs.
// - FreshSinkParec: the same for parec, from its start until its first bytes: the peer that
//   records the monitor without a word of timing.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/DeviceCatalog.h"
#include "backend/DeviceReader.h"
#include "tests/backend/support/Processes.h"

namespace {

using namespace Quolin;

Test::PulseDaemon& Daemon()
{
    static Test::PulseDaemon daemon;
    setenv("PULSE_SERVER", daemon.Server().c_str(), 1);
    return daemon;
}

std::string LoadNullSink(const std::string& name)
{
    std::string index = Daemon().Pactl({"load-module", "module-null-sink", "sink_name=" + name});
    while (!index.empty() && index.back() == '\n') index.pop_back();
    return index;
}

boost::intrusive_ptr<Backend::Device> Monitor(const std::string& sink)
{
    return Backend::Catalog::PulseDevice(sink + ".monitor", sink);
}

void Running(benchmark::State& state)
{
    if (!Daemon().Running()) return state.SkipWithError("no PulseAudio daemon");
    LoadNullSink("running");
    // Keeps the sink rendering for the whole run.
    Backend::DeviceReader keeper(Monitor("running"), Core::Property());
    keeper.Open();
    for (auto _ : state) {
        Backend::DeviceReader reader(Monitor("running"), Core::Property());
        reader.Open();
        benchmark::DoNotOptimize(reader.AudioFormat());
    }
}
BENCHMARK(Running)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void FreshSink(benchmark::State& state)
{
    if (!Daemon().Running()) return state.SkipWithError("no PulseAudio daemon");
    int sinks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "fresh" + std::to_string(sinks++);
        const std::string module = LoadNullSink(name);
        state.ResumeTiming();
        {
            Backend::DeviceReader reader(Monitor(name), Core::Property());
            reader.Open();
            benchmark::DoNotOptimize(reader.AudioFormat());
        }
        state.PauseTiming();
        Daemon().Pactl({"unload-module", module});
        state.ResumeTiming();
    }
}
BENCHMARK(FreshSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void FreshSinkParec(benchmark::State& state)
{
    if (!Daemon().Running()) return state.SkipWithError("no PulseAudio daemon");
    int sinks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "parec" + std::to_string(sinks++);
        const std::string module = LoadNullSink(name);
        state.ResumeTiming();
        {
            Test::ChildProcess parec({"parec", "--latency-msec=20", "-d", name + ".monitor"},
                                     {"PULSE_SERVER=" + Daemon().Server()});
            const bool delivered =
                parec.WaitForOutput([](const std::string& out, const std::string&) { return out.size() >= 4; });
            if (!delivered) state.SkipWithError("parec gave nothing");
            state.PauseTiming();
        }
        Daemon().Pactl({"unload-module", module});
        state.ResumeTiming();
    }
}
BENCHMARK(FreshSinkParec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
