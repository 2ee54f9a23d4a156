#pragma once
// What the PipeWire tests share: a fixture with a private session, producers of nodes, and
// observers that record what a stream or a registry reports, with waits on them.

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "platform/linux/pipewire/PipeWireContext.h"
#include "platform/linux/pipewire/PipeWireRegistry.h"
#include "platform/linux/pipewire/PipeWireStream.h"
#include "tests/platform/linux/support/DesktopSession.h"

namespace Quolin::Test {

constexpr std::chrono::seconds waitLimit(20);

// A session of the test's own; the process's PipeWire clients use its daemon.
class PipeWireSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!session.Running()) GTEST_SKIP() << "No PipeWire session: " << session.Problem();
        Linux::PipeWireContext::SetDefaultRemote(session.PipeWireSocket());
    }
    void TearDown() override { Linux::PipeWireContext::SetDefaultRemote(""); }

    // Colour bars (support/TestPictureNode.cpp) as the Video/Source node `name`; further
    // arguments are the node's (a size, --then formats).
    std::unique_ptr<ChildProcess> StartCamera(const std::string& name, const std::string& format = "BGRx",
                                              const std::vector<std::string>& further = {})
    {
        std::vector<std::string> argv{QUOLIN_TEST_PICTURE_NODE, name, format};
        argv.insert(argv.end(), further.begin(), further.end());
        return std::make_unique<ChildProcess>(argv, session.Environment());
    }

    DesktopSession session;
};

// Records the nodes a registry reports.
class NodeRecorder : public Linux::PipeWireRegistry::Observer {
public:
    void OnNodeAdded(const Linux::PipeWireNode& node) override { Record(added, node); }
    void OnNodeRemoved(const Linux::PipeWireNode& node) override { Record(removed, node); }

    // The first node named name that was added (or removed), waiting for it.
    std::optional<Linux::PipeWireNode> WaitAdded(const std::string& name) { return WaitFor(added, name); }
    std::optional<Linux::PipeWireNode> WaitRemoved(const std::string& name) { return WaitFor(removed, name); }

    std::vector<Linux::PipeWireNode> Added()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return added;
    }

private:
    void Record(std::vector<Linux::PipeWireNode>& list, const Linux::PipeWireNode& node)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(node);
        changed.notify_all();
    }

    std::optional<Linux::PipeWireNode> WaitFor(const std::vector<Linux::PipeWireNode>& list, const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Linux::PipeWireNode> found;
        changed.wait_for(lock, waitLimit, [&] {
            for (const Linux::PipeWireNode& node : list) {
                if (node.name == name) found = node;
            }
            return found.has_value();
        });
        return found;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Linux::PipeWireNode> added;    // guarded by mutex
    std::vector<Linux::PipeWireNode> removed;  // guarded by mutex
};

// Keeps what a stream delivers: frames up to a limit, every time, every state.
class FrameRecorder : public Linux::PipeWireStream::Observer {
public:
    explicit FrameRecorder(size_t keep = 1000) : keep(keep) {}
    ~FrameRecorder()
    {
        for (AVFrame* frame : frames) av_frame_free(&frame);
    }

    void OnFrame(const AVFrame& frame, long long time) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frames.size() < keep) frames.push_back(av_frame_clone(&frame));
        times.push_back(time);
        changed.notify_all();
    }

    void OnStateChanged(Linux::PipeWireStream::State state, const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        messages.push_back(message);
        changed.notify_all();
    }

    // Waits until done() holds, at most limit, with the recorder's data locked.
    template <class Predicate>
    bool Wait(Predicate done, std::chrono::milliseconds limit = waitLimit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    bool WaitForFrames(size_t count)
    {
        return Wait([&] { return times.size() >= count; });
    }
    bool WaitForState(Linux::PipeWireStream::State state)
    {
        return Wait([&] { return std::find(states.begin(), states.end(), state) != states.end(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    const size_t keep;
    std::vector<AVFrame*> frames;   // guarded by mutex
    std::vector<long long> times;   // guarded by mutex
    std::vector<Linux::PipeWireStream::State> states;  // guarded by mutex
    std::vector<std::string> messages;                 // guarded by mutex
};

}  // namespace Quolin::Test
