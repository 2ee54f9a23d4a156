/*
 * Starts and stops camera processes in a PipeWire session and checks what the registry lists and
 * what it reports to its observer. Nodes found at start are only listed, while later arrivals and
 * departures are reported too. The serial, not the name or id, tells one life of a node from the
 * next.
 */
#include "platform/linux/pipewire/PipeWireRegistry.h"

#include <signal.h>

#include "tests/platform/linux/PipeWireTestSupport.h"

namespace Quolin::Test {
namespace {

using Linux::PipeWireNode;
using Linux::PipeWireRegistry;

using PipeWireRegistryTest = PipeWireSessionTest;

// Ids are reused at once; a node that comes back under its name is a new node with a new serial.
TEST_F(PipeWireRegistryTest, SeesNodesComeAndGoBySerial)
{
    NodeRecorder recorder;
    // Declared after its observer, so it is destroyed first and cannot call a recorder that is
    // gone.
    PipeWireRegistry registry(&recorder);
    EXPECT_FALSE(registry.FindByName("testcam"));

    auto camera = StartCamera("testcam");
    const std::optional<PipeWireNode> added = recorder.WaitAdded("testcam");
    ASSERT_TRUE(added) << camera->Err();
    EXPECT_EQ(added->mediaClass, "Video/Source");
    EXPECT_NE(added->serial, 0u);
    const std::optional<PipeWireNode> listed = registry.FindBySerial(added->serial);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "testcam");
    EXPECT_EQ(listed->id, added->id);

    camera->Signal(SIGINT);
    camera->Wait();
    const std::optional<PipeWireNode> removed = recorder.WaitRemoved("testcam");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->serial, added->serial);
    EXPECT_FALSE(registry.FindBySerial(added->serial));

    NodeRecorder second;
    PipeWireRegistry again(&second);
    auto next = StartCamera("testcam");
    const std::optional<PipeWireNode> readded = second.WaitAdded("testcam");
    ASSERT_TRUE(readded);
    EXPECT_NE(readded->serial, added->serial);
}

TEST_F(PipeWireRegistryTest, ListsWhatExistedAtStartWithoutReportingIt)
{
    auto camera = StartCamera("early");
    {
        NodeRecorder waiter;
        PipeWireRegistry watch(&waiter);
        // The camera may appear before or after this registry starts, so it is either listed
        // already or reported soon. Once this block ends, the node is known to exist for the
        // registry under test.
        ASSERT_TRUE(watch.FindByName("early") || waiter.WaitAdded("early"));
    }
    NodeRecorder recorder;
    PipeWireRegistry registry(&recorder);
    const std::optional<PipeWireNode> early = registry.FindByName("early");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->mediaClass, "Video/Source");
    // The producer stopping is the first change the observer hears of this node.
    camera->Signal(SIGINT);
    camera->Wait();
    ASSERT_TRUE(recorder.WaitRemoved("early"));
    for (const PipeWireNode& node : recorder.Added()) EXPECT_NE(node.name, "early");
}

TEST(PipeWireRegistryErrorTest, NoDaemonIsAClearError)
{
    TempDir nowhere;
    // The directory is new and holds no socket, so connecting must fail. The setting is static and
    // applies beyond this test.
    Linux::PipeWireContext::SetDefaultRemote(nowhere.File("pipewire-0"));
    try {
        PipeWireRegistry registry(nullptr);
        ADD_FAILURE() << "a registry without a daemon";
    } catch (const Linux::PipeWireError& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot connect to the PipeWire daemon at " + nowhere.File("pipewire-0")),
                  std::string::npos)
            << error.what();
    }
    // Replaces the path set above, which would otherwise send later tests to a directory without a
    // daemon.
    Linux::PipeWireContext::SetDefaultRemote("");
}

}  // namespace
}  // namespace Quolin::Test
