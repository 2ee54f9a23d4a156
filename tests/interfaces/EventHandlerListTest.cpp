#include "interfaces/EventHandlerList.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <memory>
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
    // Unsubscribe calls waiting for a delivery to move on. Unsubscribing an observer that was
    // never subscribed takes the list's lock first, so that an Unsubscribe that has begun is
    // counted only if it is really waiting, not while it checks whether it has to.
    int Waiting()
    {
        Unsubscribe(&neverSubscribed);
        return WaitingUnsubscribes();
    }

private:
    struct : IObserver {
        void OnEvent(const std::string&) override {}
        void OnValue(int) override {}
    } neverSubscribed;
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

TEST(EventHandlerList, AListWithoutObserversCallsNobodyAndStaysUsable)
{
    struct Case {
        const char* name;
        std::function<void(Observable&, Recorder&)> empty;  // leaves the list without observers
    };
    const Case cases[] = {
        {"never subscribed", [](Observable&, Recorder&) {}},
        {"only null subscribed", [](Observable& list, Recorder&) { list.Subscribe(nullptr); }},
        {"subscribed and left",
         [](Observable& list, Recorder& gone) {
             list.Subscribe(&gone);
             list.Unsubscribe(&gone);
         }},
        {"left inside its own delivery",
         [](Observable& list, Recorder& gone) {
             gone.action = [&list, &gone] { list.Unsubscribe(&gone); };
             list.Subscribe(&gone);
             list.Send("last");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observable list;
        Journal journal;
        Recorder gone("gone", &journal), later("later", &journal);
        c.empty(list, gone);
        journal.clear();
        list.Send("1");
        list.SendValue(2);
        EXPECT_TRUE(journal.empty());
        list.Subscribe(&later);
        list.Send("3");
        EXPECT_EQ(journal, (Journal{"later:3"}));
    }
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

// A journal written from several threads.
class SharedJournal {
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    Journal Get() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    mutable std::mutex mutex;
    Journal entries;  // guarded by mutex
};

// Holds its first delivery inside OnEvent until the test opens it; records when it is
// called and when it returns.
class HeldObserver : public IObserver {
public:
    HeldObserver(std::string name, SharedJournal* journal) : name(std::move(name)), journal(journal) {}
    void OnEvent(const std::string& text) override
    {
        journal->Add(name + ":" + text);
        {
            std::unique_lock<std::mutex> lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        }
        journal->Add(name + ":done");
    }
    void OnValue(int) override {}
    void WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    const std::string name;
    SharedJournal* const journal;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;  // guarded by mutex
    bool open = false;  // guarded by mutex
};

// A correct list answers at once; this only turns a hang into a failure.
constexpr std::chrono::seconds HANG_GUARD{30};

// Unsubscribe on another thread while a delivery to two held observers, first and second,
// is under way.
class UnsubscribeDuringADelivery : public ::testing::Test {
protected:
    UnsubscribeDuringADelivery()
    {
        list.Subscribe(&first);
        list.Subscribe(&second);
    }

    void StartDelivery()
    {
        delivering = std::thread([this] { list.Send("1"); });
    }

    // Unsubscribes observer on a thread of its own, which records when that returned.
    // Returns once the call is either waiting for the delivery or done.
    std::future<void> UnsubscribeOnAnotherThread(IObserver* observer)
    {
        auto left = std::async(std::launch::async, [this, observer] {
            list.Unsubscribe(observer);
            journal.Add("unsubscribed");
        });
        while (list.Waiting() == 0 && left.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            std::this_thread::yield();
        }
        return left;
    }

    Observable list;
    SharedJournal journal;
    HeldObserver first{"first", &journal};
    HeldObserver second{"second", &journal};
    std::thread delivering;
};

// Once Unsubscribe returns on another thread, the observer is never called again: an
// Unsubscribe that finds a running delivery with the observer still ahead waits for it.
TEST_F(UnsubscribeDuringADelivery, WaitsForADeliveryThatHasTheObserverAhead)
{
    second.Open();
    StartDelivery();
    first.WaitUntilHeld();
    auto left = UnsubscribeOnAnotherThread(&second);
    EXPECT_EQ(list.Waiting(), 1) << "second is still ahead of the delivery";
    first.Open();
    delivering.join();
    left.get();
    list.Send("2");
    EXPECT_EQ(journal.Get(),
              (Journal{"first:1", "first:done", "second:1", "second:done", "unsubscribed", "first:2", "first:done"}));
}

// The observer a delivery is calling right now is waited for too, and only as long as that
// call lasts: Unsubscribe returns while the delivery goes on with the next observer.
TEST_F(UnsubscribeDuringADelivery, WaitsForTheCallUnderWayAndNoLonger)
{
    StartDelivery();
    first.WaitUntilHeld();
    auto left = UnsubscribeOnAnotherThread(&first);
    EXPECT_EQ(list.Waiting(), 1) << "returned while first was being called";
    first.Open();
    second.WaitUntilHeld();
    EXPECT_EQ(left.wait_for(HANG_GUARD), std::future_status::ready) << "still waiting once the delivery was past first";
    second.Open();
    delivering.join();
    left.get();
    list.Send("2");
    const Journal all = journal.Get();
    EXPECT_LT(std::find(all.begin(), all.end(), "first:done"), std::find(all.begin(), all.end(), "unsubscribed"));
    EXPECT_EQ(Journal(all.end() - 2, all.end()), (Journal{"second:2", "second:done"})) << "first is called no more";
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

// Two threads deliver without pause while three others keep adding observers and taking them
// off again (some from inside their own first notification, which also makes some deliver a
// nested notification): once Unsubscribe has returned, an observer is called no more. The
// observers outlive the deliveries, so that a late call is counted, not a crash.
TEST(EventHandlerList, AnObserverIsNeverCalledOnceItsUnsubscribeHasReturned)
{
    enum class Habit { PLAIN, LEAVES_ITSELF, NESTS };
    struct Tracked : IObserver {
        Tracked(Observable& list, Habit habit, std::atomic<long>& lateCalls) : list(list), habit(habit), lateCalls(lateCalls) {}
        void OnEvent(const std::string&) override {}
        void OnValue(int value) override
        {
            if (left.load()) ++lateCalls;
            if (calls.fetch_add(1) > 0) return;
            if (habit == Habit::LEAVES_ITSELF) list.Unsubscribe(this);
            if (habit == Habit::NESTS && value > 0) list.SendValue(0);
        }
        Observable& list;
        const Habit habit;
        std::atomic<long>& lateCalls;
        std::atomic<int> calls{0};
        std::atomic<bool> left{false};  // its Unsubscribe on the churning thread has returned
    };
    constexpr int OBSERVERS_PER_THREAD = 1500;

    Observable list;
    std::atomic<long> lateCalls{0};
    std::atomic<bool> churned{false};
    std::vector<std::thread> deliverers;
    for (int d = 0; d < 2; ++d) {
        deliverers.emplace_back([&] {
            while (!churned.load()) list.SendValue(1);
        });
    }
    std::vector<std::vector<std::unique_ptr<Tracked>>> made(3);
    std::vector<std::thread> churners;
    for (int c = 0; c < 3; ++c) {
        churners.emplace_back([&, c] {
            for (int i = 0; i < OBSERVERS_PER_THREAD; ++i) {
                made[c].push_back(std::make_unique<Tracked>(list, static_cast<Habit>((c + i) % 3), lateCalls));
                Tracked* const observer = made[c].back().get();
                list.Subscribe(observer);
                // Each observer meets a delivery before it leaves.
                while (observer->calls.load() == 0) std::this_thread::yield();
                list.Unsubscribe(observer);
                observer->left = true;
            }
        });
    }
    for (auto& churner : churners) churner.join();
    churned = true;
    for (auto& deliverer : deliverers) deliverer.join();
    EXPECT_EQ(lateCalls.load(), 0);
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
