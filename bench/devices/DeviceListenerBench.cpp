// What a platform signal costs the thread that reports it (an audio service's thread must not be
// held up), alone and with threads signalling at once; and the conversion of an endpoint
// identifier to UTF-8 that each endpoint report makes.
#include <benchmark/benchmark.h>

#include <string>

#include <QCoreApplication>
#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/DeviceListener/DeviceListenerImpl.h"
#include "platform/foundation/StringConvert.h"

namespace {

using namespace Quolin;

// A platform listener that signals when told to.
class Source : public virtual Grabix::IDeviceListener {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

public:
    void Raise(const std::string& id) { Notify(&Grabix::IDeviceListenerObserver::OnDeviceChanged, id); }
};

Source* source = nullptr;
boost::intrusive_ptr<Grabix::IDeviceListener> listener;

void BM_PlatformSignal(benchmark::State& state)
{
    const std::string id = "alsa_input.usb-Vendor_Camera_0123-02.analog-stereo";
    for (auto _ : state) source->Raise(id);
}
BENCHMARK(BM_PlatformSignal)->ThreadRange(1, 4)->UseRealTime();

void BM_Utf8FromWstring(benchmark::State& state)
{
    const std::wstring id = L"{0.0.1.00000000}.{8c4d0b5e-2f3a-4d6b-9e1f-7a2b3c4d5e6f} Mikrofon \u00e9";
    for (auto _ : state) benchmark::DoNotOptimize(Core::Utf8FromWstring(id));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * id.size()));
}
BENCHMARK(BM_Utf8FromWstring);

}  // namespace

int main(int argc, char** argv)
{
    // The folding listener's timer needs the application's event dispatcher; no loop runs, so
    // the signals only set the pending flag, as they do between two ticks.
    QCoreApplication application(argc, argv);
    source = new Source();
    listener.reset(new Grabix::DeviceListenerImpl(source));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    listener.reset();
    return 0;
}
