/*
 * Checks the monitor that CreateDeviceMonitor builds from two child monitors supplied by a
 * factory: it joins their device lists, relays their notifications to its own observers, and must
 * leave both children cleanly. The children are fakes with real observer lists, so a test raises
 * an event with Add or Remove and follows it through the monitor into a Recorder. The fixture
 * holds one reference to each child, so a count of 2 means that the monitor holds one too and 1
 * that it has let go. The later tests cover failed construction, release during a relay, and
 * concurrent notifications.
 */
#include "CaptureUtil/DeviceMonitor/DeviceMonitor.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/media/ImplNames.h"
#include "tests/backend/support/Handshake.h"

namespace Quolin::Grabix {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Return;
using Test::Latch;
using Devices = std::vector<boost::intrusive_ptr<ICaptureDevice>>;

class FakeDevice final : public ICaptureDevice {
public:
    explicit FakeDevice(std::string id) : id(std::move(id)) {}
    std::string GetId() const override { return id; }
    std::string GetName() const override { return id; }
    DeviceKind GetKind() const override { return DeviceKind::Video; }
    std::vector<VideoModeRange> GetVideoModes() const override { return {}; }
    std::string GetImplName() const override { return "fake"; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
    const std::string id;
};

// A back end's device monitor: a real observer list, notifications sent on demand.
class FakeChild final : public IDeviceMonitor {
    using List = Core::EventHandlerList<IDeviceMonitorObserver, Core::SyncExecutePolicy>;

public:
    MOCK_METHOD(Devices, GetDevices, (int selector), (override));
    MOCK_METHOD(std::string, GetImplName, (), (override));

    void Subscribe(IDeviceMonitorObserver* observer) override
    {
        // Throws before the observer enters the list, so a failed subscription leaves nothing to
        // withdraw on this child.
        if (failSubscribe) throw std::runtime_error("subscribe failed");
        List::Subscribe(observer);
    }
    // onUnsubscribe runs as the observer begins to leave: the list's Unsubscribe may then
    // wait for a delivery under way.
    void Unsubscribe(IDeviceMonitorObserver* observer) override
    {
        // Must run before the list's Unsubscribe: a test that waits for this signal before letting
        // a delivery finish would otherwise deadlock with it.
        if (onUnsubscribe) onUnsubscribe(observer);
        List::Unsubscribe(observer);
    }

    void Add(const boost::intrusive_ptr<ICaptureDevice>& device) { Notify(&IDeviceMonitorObserver::OnDeviceAdded, device); }
    void Remove(const boost::intrusive_ptr<ICaptureDevice>& device)
    {
        Notify(&IDeviceMonitorObserver::OnDeviceRemoved, device);
    }

    bool failSubscribe = false;
    std::function<void(IDeviceMonitorObserver*)> onUnsubscribe;

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

class MockFactory final : public ICaptureFactory {
public:
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateFirstDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateSecondDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<ICaptureSession>, CreateSession,
                (const CaptureSessionInitializer&, const std::string&), (override));

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

struct Event {
    std::string kind;
    // A bare address without a reference. Equality therefore asks for the very same object, not
    // for an equal id, and the test must keep the device alive until it compares.
    const ICaptureDevice* device;
    friend bool operator==(const Event& a, const Event& b) { return a.kind == b.kind && a.device == b.device; }
};

class Recorder : public IDeviceMonitorObserver {
public:
    void OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>& device) override { Record("added", device); }
    void OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>& device) override { Record("removed", device); }

    std::vector<Event> Events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::function<void()> action;  // runs inside every notification

private:
    void Record(const char* kind, const boost::intrusive_ptr<ICaptureDevice>& device)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({kind, device.get()});
        }
        // Runs after the lock is released, so an action may block or drop the monitor while
        // another thread calls Events.
        if (action) action();
    }

    mutable std::mutex mutex;
    std::vector<Event> events;  // guarded by mutex
};

// Gives child without the action itself holding a reference, so that reference counts
// show what the monitor holds.
auto Give(FakeChild* child)
{
    // Each call makes a new reference from the raw pointer. The fixture's own pointer must keep
    // the child alive for as long as the factory can be called.
    return [child](const std::string&) { return boost::intrusive_ptr<IDeviceMonitor>(child); };
}

class DeviceMonitorTest : public ::testing::Test {
protected:
    DeviceMonitorTest()
    {
        ON_CALL(*factory, CreateFirstDeviceMonitor(_)).WillByDefault(Give(first.get()));
        ON_CALL(*factory, CreateSecondDeviceMonitor(_)).WillByDefault(Give(second.get()));
        // These expectations allow any number of calls and use the defaults set above. A test's
        // later EXPECT_CALL on the same method takes precedence, because gmock tries the newest
        // one first.
        EXPECT_CALL(*factory, CreateFirstDeviceMonitor(_)).Times(::testing::AnyNumber());
        EXPECT_CALL(*factory, CreateSecondDeviceMonitor(_)).Times(::testing::AnyNumber());
    }

    boost::intrusive_ptr<FakeChild> first{new FakeChild};
    boost::intrusive_ptr<FakeChild> second{new FakeChild};
    boost::intrusive_ptr<MockFactory> factory{new MockFactory};
};

boost::intrusive_ptr<ICaptureDevice> Device(const std::string& id) { return new FakeDevice(id); }

std::vector<std::string> Ids(const Devices& devices)
{
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device->GetId());
    return ids;
}

TEST_F(DeviceMonitorTest, AsksForBothChildrenOfTheDefaultImplementationInOrder)
{
    {
        InSequence order;
        // Both calls must carry the default implementation's name, and InSequence makes the test
        // fail if the second child is requested first.
        EXPECT_CALL(*factory, CreateFirstDeviceMonitor(Proc::ImplNames::DEFAULT)).WillOnce(Give(first.get()));
        EXPECT_CALL(*factory, CreateSecondDeviceMonitor(Proc::ImplNames::DEFAULT)).WillOnce(Give(second.get()));
    }
    auto monitor = CreateDeviceMonitor(factory);
    EXPECT_EQ(monitor->GetRefCount(), 1);
    EXPECT_EQ(monitor->GetImplName(), Proc::ImplNames::QUOLIN);
    // One reference belongs to the fixture and one to the monitor. The factory's action holds
    // none, so it does not distort the count.
    EXPECT_EQ(first->GetRefCount(), 2);
    EXPECT_EQ(second->GetRefCount(), 2);
}

TEST_F(DeviceMonitorTest, JoinsTheChildListsInOrderAndPassesTheSelectorOn)
{
    const auto a = Device("a"), b = Device("b"), c = Device("c"), d = Device("d");
    // The rows cover empty lists, order across the join, and a device known to both children: {a}
    // and {a} must give a, a, since duplicates are kept.
    const struct {
        Devices first, second;
        int selector;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {}, 0, {}},
        {{a, b, c}, {d}, 1, {"a", "b", "c", "d"}},
        {{}, {d, a}, -7, {"d", "a"}},
        {{a}, {a}, 42, {"a", "a"}},
    };
    auto monitor = CreateDeviceMonitor(factory);
    for (const auto& entry : cases) {
        // Every row has its own selector, so a call can match only that row's expectation. The
        // value -7 shows that negative selectors are passed on unchanged as well.
        EXPECT_CALL(*first, GetDevices(entry.selector)).WillOnce(Return(entry.first));
        EXPECT_CALL(*second, GetDevices(entry.selector)).WillOnce(Return(entry.second));
        EXPECT_EQ(Ids(monitor->GetDevices(entry.selector)), entry.expected) << "selector " << entry.selector;
    }
}

TEST_F(DeviceMonitorTest, RelaysEveryNotificationWithTheSameDeviceUntilUnsubscribed)
{
    auto monitor = CreateDeviceMonitor(factory);
    const auto camera = Device("camera"), microphone = Device("microphone");
    first->Add(camera);  // no observer yet: accepted, goes nowhere

    Recorder recorder;
    monitor->Subscribe(&recorder);
    first->Add(camera);
    second->Add(microphone);
    second->Remove(microphone);
    first->Remove(camera);
    // Of the seven notifications sent in this test, one comes before Subscribe and two after this
    // line, which leaves the four in between.
    monitor->Unsubscribe(&recorder);
    first->Add(camera);
    second->Remove(microphone);

    EXPECT_EQ(recorder.Events(), (std::vector<Event>{{"added", camera.get()},
                                                     {"added", microphone.get()},
                                                     {"removed", microphone.get()},
                                                     {"removed", camera.get()}}));
}

TEST_F(DeviceMonitorTest, DestructionLeavesAndReleasesBothChildren)
{
    std::vector<IDeviceMonitorObserver*> left;
    first->onUnsubscribe = second->onUnsubscribe = [&](IDeviceMonitorObserver* observer) { left.push_back(observer); };
    auto monitor = CreateDeviceMonitor(factory);
    // Taken while the monitor is alive; after the reset the address is only compared, never
    // followed. It is the pointer the children know the monitor by.
    auto* asObserver = dynamic_cast<IDeviceMonitorObserver*>(monitor.get());
    ASSERT_NE(asObserver, nullptr);
    monitor.reset();
    // The same address twice means one withdrawal from each child, as the handler is shared by
    // both.
    EXPECT_EQ(left, (std::vector<IDeviceMonitorObserver*>{asObserver, asObserver}));
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(second->GetRefCount(), 1);
    first->Add(Device("late"));  // reaches nobody
}

TEST_F(DeviceMonitorTest, AMissingChildFailsTheConstructionAndLeavesNothingBehind)
{
    for (const bool firstMissing : {true, false}) {
        SCOPED_TRACE(firstMissing ? "first missing" : "second missing");
        // Hides the fixture's factory with a fresh mock for each round, so expectations from one
        // round cannot satisfy or break the next. They are verified when the mock is destroyed at
        // the end of the round.
        auto factory = boost::intrusive_ptr<MockFactory>(new MockFactory);
        if (firstMissing) {
            EXPECT_CALL(*factory, CreateFirstDeviceMonitor(_)).WillOnce(Return(nullptr));
            // Once the first child is missing the construction has failed, so the second must not
            // even be requested.
            EXPECT_CALL(*factory, CreateSecondDeviceMonitor(_)).Times(0);
        } else {
            EXPECT_CALL(*factory, CreateFirstDeviceMonitor(_)).WillOnce(Give(first.get()));
            EXPECT_CALL(*factory, CreateSecondDeviceMonitor(_)).WillOnce(Return(nullptr));
        }
        try {
            CreateDeviceMonitor(factory);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            // The message has to say which child was missing and, in quotes, which implementation
            // was asked for, so that the failure can be traced from the text alone.
            EXPECT_THAT(error.what(), HasSubstr(firstMissing ? "first" : "second"));
            EXPECT_THAT(error.what(), HasSubstr("\"" + Proc::ImplNames::DEFAULT + "\""));
        }
        // This matters most when the second child is missing: the first was already handed over by
        // then, and its reference must be given back.
        EXPECT_EQ(first->GetRefCount(), 1);
    }
}

TEST_F(DeviceMonitorTest, AFailedSubscriptionWithdrawsTheOneAlreadyMadeAndPassesTheErrorOn)
{
    second->failSubscribe = true;
    std::vector<IDeviceMonitorObserver*> leftFirst;
    first->onUnsubscribe = [&](IDeviceMonitorObserver* observer) { leftFirst.push_back(observer); };
    EXPECT_THROW(CreateDeviceMonitor(factory), std::runtime_error);
    // By the time the second child throws, the monitor is already in the first child's list.
    // Exactly one withdrawal must follow, or the list would keep a pointer to a destroyed
    // observer.
    ASSERT_EQ(leftFirst.size(), 1u);
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(second->GetRefCount(), 1);
    first->Add(Device("after"));  // must not reach the freed monitor (ASan)
}

TEST_F(DeviceMonitorTest, FactoryErrorsPassThroughUnchanged)
{
    // A logic_error is not a runtime_error, the type used for a missing child, so replacing or
    // wrapping the factory's exception that way would fail the test.
    EXPECT_CALL(*factory, CreateSecondDeviceMonitor(_)).WillOnce(::testing::Throw(std::logic_error("back end")));
    EXPECT_THROW(CreateDeviceMonitor(factory), std::logic_error);
    EXPECT_EQ(first->GetRefCount(), 1);
}

TEST_F(DeviceMonitorTest, ReleaseWaitsForARelayUnderWayOnAnotherThread)
{
    auto monitor = CreateDeviceMonitor(factory);
    Latch insideRelay, childrenLeft, finishRelay;
    std::mutex journalMutex;
    std::vector<std::string> journal;
    // The journal is written by the relaying and the releasing thread, hence the mutex. The final
    // comparison needs no lock because both threads have been joined by then.
    auto note = [&](const char* text) {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(text);
    };

    Recorder blocking;
    blocking.action = [&] {
        // Tells the main thread that the relay is under way, then holds it open until finishRelay,
        // so the release is certain to start in the middle of a delivery.
        insideRelay.Open();
        EXPECT_TRUE(finishRelay.Wait());
        note("relay over");
    };
    monitor->Subscribe(&blocking);
    first->onUnsubscribe = [&](IDeviceMonitorObserver*) { childrenLeft.Open(); };

    std::thread child([&] { first->Add(Device("camera")); });
    // EXPECT rather than ASSERT: an early return would destroy a std::thread that is still
    // joinable, which ends the whole process.
    EXPECT_TRUE(insideRelay.Wait());
    std::thread releaser([&] {
        monitor.reset();
        // Reached only when reset has returned, so its place in the journal shows whether the
        // destruction waited for the relay.
        note("released");
    });
    EXPECT_TRUE(childrenLeft.Wait());  // the destruction has begun: it leaves the first child
    // A destruction that did not wait would usually be over before the relay ends here; only
    // a timeout could force that order, so a broken wait shows as a wrong journal (or an
    // ASan report) most of the time rather than every time.
    finishRelay.Open();
    child.join();
    releaser.join();
    EXPECT_EQ(journal, (std::vector<std::string>{"relay over", "released"}));
    EXPECT_EQ(blocking.Events().size(), 1u);
}

TEST_F(DeviceMonitorTest, DroppedFromInsideARelayTheMonitorGoesWhenTheRelayIsOver)
{
    auto monitor = CreateDeviceMonitor(factory);
    std::vector<std::string> journal;
    Recorder dropper, later;
    dropper.action = [&] {
        // This drops the last outside reference while the monitor is still calling its observers.
        // Waiting for the relay here, as a release from another thread does, would block forever,
        // so the destruction has to be put off instead.
        monitor.reset();
        journal.push_back("dropped");
    };
    later.action = [&] { journal.push_back("later observer"); };
    first->onUnsubscribe = [&](IDeviceMonitorObserver*) { journal.push_back("destroyed"); };
    monitor->Subscribe(&dropper);
    monitor->Subscribe(&later);
    const auto camera = Device("camera");
    first->Add(camera);
    // The observer after the dropper is still served, and only then does the monitor leave the
    // first child. Everything runs on one thread, so the journal needs no lock.
    EXPECT_EQ(journal, (std::vector<std::string>{"dropped", "later observer", "destroyed"}));
    EXPECT_EQ(later.Events(), (std::vector<Event>{{"added", camera.get()}}));
    first->Add(camera);  // the child lives on and reaches nobody
    EXPECT_EQ(first->GetRefCount(), 1);
}

TEST_F(DeviceMonitorTest, ChildrenNotifyingOnTwoThreadsAtOnceReachEveryObserver)
{
    constexpr int kNotifications = 2000;
    auto monitor = CreateDeviceMonitor(factory);
    std::atomic<int> received{0};
    class Counter : public IDeviceMonitorObserver {
    public:
        explicit Counter(std::atomic<int>& count) : count(count) {}
        void OnDeviceAdded(const boost::intrusive_ptr<ICaptureDevice>&) override { ++count; }
        void OnDeviceRemoved(const boost::intrusive_ptr<ICaptureDevice>&) override { ++count; }
        // A reference to the shared total, because a local class cannot use the automatic
        // variables of the function around it. It is atomic since both child threads increment it.
        std::atomic<int>& count;
    } a(received), b(received);
    monitor->Subscribe(&a);
    monitor->Subscribe(&b);
    auto run = [&](FakeChild& child) {
        const auto device = Device("d");
        for (int i = 0; i < kNotifications; ++i) {
            // Even steps remove and odd ones add, so the first notification is a removal of a
            // device never announced. The monitor must relay it all the same.
            if (i % 2) child.Add(device);
            else child.Remove(device);
        }
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the fixture's own
    // children.
    std::thread one(run, std::ref(*first)), two(run, std::ref(*second));
    one.join();
    two.join();
    // Two children times two observers times 2000 notifications make 8000 calls. A lost or doubled
    // delivery on either thread changes the total.
    EXPECT_EQ(received.load(), 2 * 2 * kNotifications);
}

}  // namespace
}  // namespace Quolin::Grabix
