// The cost of one notification of an observer list, by number of observers.
#include <benchmark/benchmark.h>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/EventHandlerList.h"
#include "platform/foundation/IRefCountable.h"

namespace {

using namespace Quolin::Core;

// Times one notification by subscribing a chosen number of sinks to a splitter and pushing the
// same frame through it repeatedly; the sinks do almost nothing, so the notification itself
// dominates.
class Frame : public virtual IRefCountable {
    RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

class IFrameObserver {
public:
    virtual ~IFrameObserver() = default;
    virtual void OnFrame(const boost::intrusive_ptr<const Frame>& frame) = 0;
};

class Splitter : public EventHandlerList<IFrameObserver, SyncExecutePolicy> {
public:
    void Push(const boost::intrusive_ptr<const Frame>& frame) { Notify(&IFrameObserver::OnFrame, frame); }
};

class Sink : public IFrameObserver {
public:
    // Uses the pointer so that the compiler can't drop the observer's work as dead code.
    void OnFrame(const boost::intrusive_ptr<const Frame>& frame) override { benchmark::DoNotOptimize(frame.get()); }
};

void BM_Notify(benchmark::State& state)
{
    Splitter splitter;
    // Sized once and never grown: the splitter is given pointers to the elements, which a
    // reallocation would leave dangling.
    std::vector<Sink> sinks(static_cast<size_t>(state.range(0)));
    for (Sink& sink : sinks) splitter.Subscribe(&sink);
    // Made before the loop, so its allocation isn't timed.
    boost::intrusive_ptr<const Frame> frame(new Frame);
    for (auto _ : state) splitter.Push(frame);
    // Counts observer calls, not pushes: 1000 iterations with 8 sinks give 8000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Notify)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
