#include <atomic>
#include <thread>

#include "platform/linux/pipewire/PipeWireStream.h"
#include "tests/platform/linux/PipeWireTestSupport.h"

namespace Quolin::Test {
namespace {

using Linux::PipeWireMedia;
using Linux::PipeWireStream;
using Linux::PipeWireTarget;

// Counts calls that come after the stream's Stop returned, which the stream promises never to make.
class LateCallCounter : public PipeWireStream::Observer {
public:
    void OnFrame(const AVFrame&, long long) override
    {
        Check();
        std::lock_guard<std::mutex> lock(mutex);
        ++frames;
        changed.notify_all();
    }
    void OnStateChanged(PipeWireStream::State, const std::string&) override { Check(); }

    bool WaitForFrame()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, waitLimit, [&] { return frames > 0; });
    }

    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};

private:
    void Check()
    {
        if (stopped) ++lateCalls;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0;  // guarded by mutex
};

using PipeWireStopStressTest = PipeWireSessionTest;

// Streams made and stopped on two threads at once, while frames flow, right after connecting or
// after the first frame, by Stop or by the destructor; the shared context comes and goes with
// them. No call reaches an observer after its stream stopped.
TEST_F(PipeWireStopStressTest, NoCallAfterStopReturns)
{
    auto camera = StartCamera("stresscam");
    {
        NodeRecorder nodes;
        Linux::PipeWireRegistry registry(&nodes);
        ASSERT_TRUE(registry.FindByName("stresscam") || nodes.WaitAdded("stresscam")) << camera->Err();
    }
    std::atomic<int> lateCalls{0};
    std::atomic<int> failures{0};
    auto churn = [&](int thread) {
        for (int round = 0; round < 12; ++round) {
            LateCallCounter observer;
            try {
                auto stream = std::make_unique<PipeWireStream>(PipeWireMedia::Video, PipeWireTarget::Name("stresscam"),
                                                               &observer);
                if ((round + thread) % 2 == 0 && !observer.WaitForFrame()) ++failures;
                if (round % 3 == 0) {
                    stream->Stop();
                } else {
                    stream.reset();
                }
            } catch (const Linux::PipeWireError&) {
                ++failures;
            }
            observer.stopped = true;
            lateCalls += observer.lateCalls;
        }
    };
    std::thread first(churn, 0);
    std::thread second(churn, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(lateCalls, 0);
}

}  // namespace
}  // namespace Quolin::Test
