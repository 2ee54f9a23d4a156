#include "interfaces/EventHandlerList.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Quolin::Core {
namespace {

class IObserver {
public:
    virtual ~IObserver() = default;
    virtual void OnEvent(const std::string& text) = 0;
    virtual void OnValue(int value) = 0;
};

class Observable : public EventHandlerList<IObserver, SyncExecutePolicy> {
public:
    void Send(const std::string& text) { Notify(&IObserver::OnEvent, text); }
    void SendValue(int value) { Notify(&IObserver::OnValue, value); }
    int Waiting() const { return WaitingUnsubscribes(); }
};

// Records what it receives into a shared journal, and runs an optional action on each event.
class Recorder : public IObserver {
public:
    Recorder(std::string name, std::vector<std::string>* journal) : name(std::move(name)), journal(journal) {}
    void OnEvent(const std::string& text) override
    {
        journal->push_back(name + ":" + text);
        if (action) action();
    }
    void OnValue(int value) override { journal->push_back(name + ":" + std::to_string(value)); }

    std::string name;
    std::vector<std::string>* journal;
    std::function<void()> action;
};

using Journal = std::vector<std::string>;

TEST(EventHandlerList, DeliversInSubscriptionOrderAndIgnoresNullsAndDuplicates)
{
    Observable list;
    Journal journal;
    Recorder a("a", &journal), b("b", &journal), c("c", &journal);
    list.Subscribe(nullptr);
    list.Subscribe(&a);
    list.Subscribe(&b);
    list.Subscribe(&a);
    list.Subscribe(&c);
    list.Send("1");
    list.Unsubscribe(&b);
    list.Unsubscribe(&b);
    list.Unsubscribe(nullptr);
    list.SendValue(2);
    EXPECT_EQ(journal, (Journal{"a:1", "b:1", "c:1", "a:2", "c:2"}));
}

TEST(EventHandlerList, EveryObserverReceivesTheCallersOwnArgument)
{
    Observable list;
    const std::string* seen[2] = {};
    struct Probe : IObserver {
        const std::string** slot;
        explicit Probe(const std::string** slot) : slot(slot) {}
        void OnEvent(const std::string& text) override { *slot = &text; }
        void OnValue(int) override {}
    } first(&seen[0]), second(&seen[1]);
    list.Subscribe(&first);
    list.Subscribe(&second);
    const std::string text = "shared";
    list.Send(text);
    EXPECT_EQ(seen[0], &text);
    EXPECT_EQ(seen[1], &text);
}

TEST(EventHandlerList, NotifyingAnEmptyListDoesNothing)
{
    Observable list;
    list.Send("nobody");
}

// Reentrancy: what an observer does to the list from inside its own delivery.
TEST(EventHandlerList, AnObserverThatUnsubscribesItselfMissesOnlyLaterDeliveries)
{
    Observable list;
    Journal journal;
    Recorder a("a", &journal), self("self", &journal), c("c", &journal);
    self.action = [&] { list.Unsubscribe(&self); };
    list.Subscribe(&a);
    list.Subscribe(&self);
    list.Subscribe(&c);
    list.Send("1");
    list.Send("2");
    EXPECT_EQ(journal, (Journal{"a:1", "self:1", "c:1", "a:2", "c:2"}));
}

TEST(EventHandlerList, AnObserverAddedDuringADeliveryJoinsTheNextOne)
{
    Observable list;
    Journal journal;
    Recorder adder("adder", &journal), late("late", &journal);
    adder.action = [&] { list.Subscribe(&late); };
    list.Subscribe(&adder);
    list.Send("1");
    list.Send("2");
    EXPECT_EQ(journal, (Journal{"adder:1", "adder:2", "late:2"}));
}

TEST(EventHandlerList, ANestedNotificationIsDeliveredAtOnce)
{
    Observable list;
    Journal journal;
    Recorder a("a", &journal), b("b", &journal);
    bool nested = false;
    a.action = [&] {
        if (nested) return;
        nested = true;
        list.Send("inner");
    };
    list.Subscribe(&a);
    list.Subscribe(&b);
    list.Send("outer");
    EXPECT_EQ(journal, (Journal{"a:outer", "a:inner", "b:inner", "b:outer"}));
}

TEST(EventHandlerList, AnObserverThatThrowsEndsTheDeliveryAndLeavesTheListUsable)
{
    Observable list;
    Journal journal;
    Recorder a("a", &journal), thrower("thrower", &journal), c("c", &journal);
    thrower.action = [] { throw std::runtime_error("observer failed"); };
    list.Subscribe(&a);
    list.Subscribe(&thrower);
    list.Subscribe(&c);
    EXPECT_THROW(list.Send("1"), std::runtime_error);
    EXPECT_EQ(journal, (Journal{"a:1", "thrower:1"}));

    // Both mutexes were released: another thread can deliver and subscribe.
    thrower.action = nullptr;
    std::thread other([&] {
        list.Unsubscribe(&thrower);
        list.Send("2");
    });
    other.join();
    EXPECT_EQ(journal, (Journal{"a:1", "thrower:1", "a:2", "c:2"}));
}

// Once Unsubscribe returns on another thread, the observer is never called again: an
// Unsubscribe that finds a running delivery with the observer still ahead waits for it.
TEST(EventHandlerList, UnsubscribeOnAnotherThreadWaitsForTheDeliveryUnderWay)
{
    Observable list;
    Journal journal;
    std::mutex handshake;
    std::condition_variable changed;
    bool holding = false, released = false;

    Recorder blocker("blocker", &journal), target("target", &journal);
    // The first delivery stays inside blocker until the test releases it.
    blocker.action = [&] {
        std::unique_lock<std::mutex> lock(handshake);
        if (holding) return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    list.Subscribe(&blocker);
    list.Subscribe(&target);

    std::thread delivering([&] { list.Send("first"); });
    {
        std::unique_lock<std::mutex> lock(handshake);
        changed.wait(lock, [&] { return holding; });
    }
    std::thread leaving([&] {
        list.Unsubscribe(&target);
        std::lock_guard<std::mutex> lock(handshake);
        journal.push_back("unsubscribed");
    });
    // Handshake: the leaving thread is inside Unsubscribe, waiting for the delivery.
    while (list.Waiting() == 0) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(handshake);
        EXPECT_EQ(journal, (Journal{"blocker:first"}));
        released = true;
    }
    changed.notify_all();
    delivering.join();
    leaving.join();
    list.Send("second");
    EXPECT_EQ(journal, (Journal{"blocker:first", "target:first", "unsubscribed", "blocker:second"}));
}

// Unsubscribing from inside a delivery on the same thread never waits for that delivery.
TEST(EventHandlerList, UnsubscribingAnotherObserverFromInsideADeliveryDoesNotWait)
{
    Observable list;
    Journal journal;
    Recorder first("first", &journal), second("second", &journal);
    first.action = [&] { list.Unsubscribe(&second); };
    list.Subscribe(&first);
    list.Subscribe(&second);
    list.Send("1");  // second is still in this delivery's copy
    list.Send("2");
    EXPECT_EQ(journal, (Journal{"first:1", "second:1", "first:2"}));
}

// Deliveries of one list never overlap, whichever threads make them.
TEST(EventHandlerList, DeliveriesFromManyThreadsAreSerialised)
{
    Observable list;
    struct Counter : IObserver {
        int inside = 0, overlaps = 0, calls = 0;
        void OnEvent(const std::string&) override {}
        void OnValue(int) override
        {
            if (++inside != 1) ++overlaps;
            ++calls;
            --inside;
        }
    } counter;
    list.Subscribe(&counter);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) list.SendValue(i);
        });
    }
    // extra outlives every delivery: one that copied the list while it was subscribed can
    // still reach it after its Unsubscribe.
    Journal sink;
    Recorder extra("extra", &sink);
    std::thread churn([&] {
        for (int i = 0; i < 5000; ++i) {
            list.Subscribe(&extra);
            list.Unsubscribe(&extra);
        }
    });
    for (auto& thread : threads) thread.join();
    churn.join();
    EXPECT_EQ(counter.overlaps, 0);
    EXPECT_EQ(counter.calls, 20000);
}

}  // namespace
}  // namespace Quolin::Core
