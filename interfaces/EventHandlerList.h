#pragma once
// OVERVIEW
// EventHandlerList keeps the observers of one observable and delivers its notifications.
// Every observable of the library derives from one, over its observer interface, and sends
// notifications with Notify:
//
//   class Splitter : public virtual EventHandlerList<ISplitterObserver, SyncExecutePolicy> {
//       void Push(const Frame& frame) { Notify(&ISplitterObserver::OnFrame, frame); }
//   };
//
// THREADS
// Subscribe, Unsubscribe and Notify may be called from any thread. Deliveries of one list
// never overlap: a delivery that finds another thread's delivery under way waits for its
// end. A delivery calls the observers of the list as it was when the delivery began (its
// snapshot): subscriptions change freely while it runs, and it keeps its snapshot. An
// observer may subscribe, unsubscribe or notify the same list from inside a delivery; a
// nested notification is delivered at once, before the outer one goes on.
//
// REMOVAL
// Once Unsubscribe(observer) returns, no delivery will call observer again, except one that
// the calling thread itself is inside of (an observer unsubscribing itself or another one
// from inside its notification is still running that delivery). To give this, Unsubscribe
// called on another thread while a delivery still has observer ahead of it (or is calling it)
// waits until the delivery is past it. So never call Unsubscribe while holding a lock that
// the observer's notification takes. An observer that is destroyed right after unsubscribing
// on another thread is therefore never reached. Observers are raw pointers: the list never
// owns them.
//
// An exception thrown by an observer ends the delivery (the observers after it are not
// called) and reaches the caller of Notify; the list stays usable.
//
// COST
// The list carries every captured frame. Subscribe and Unsubscribe publish an immutable
// snapshot of the list (they allocate it); a delivery claims the list with one
// compare-and-swap, takes the snapshot published last, and takes no lock: it tells how far it
// has got with plain stores, ends with one, and wakes the waiters it sees. A waiter that it
// misses (arriving just then) looks again on its own within WAITER_RECHECK (1 ms). A
// notification allocates nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/EventPublisher.h"
#include "interfaces/SyncExecutePolicy.h"

namespace Quolin::Core {

template <class Observer, class ExecutePolicy = SyncExecutePolicy>
class QUOLIN_INTERFACE EventHandlerList : public virtual EventPublisher<Observer> {
public:
    EventHandlerList() = default;
    EventHandlerList(const EventHandlerList&) = delete;
    EventHandlerList& operator=(const EventHandlerList&) = delete;

    void Subscribe(Observer* observer) override
    {
        if (!observer) return;
        std::lock_guard<std::mutex> lock(listMutex);
        const Snapshot* const now = current.load(std::memory_order_relaxed);
        if (now && std::find(now->begin(), now->end(), observer) != now->end()) return;
        auto next = now ? std::make_unique<Snapshot>(*now) : std::make_unique<Snapshot>();
        next->push_back(observer);
        Replace(std::move(next));
    }

    void Unsubscribe(Observer* observer) override
    {
        if (!observer) return;
        std::unique_lock<std::mutex> lock(listMutex);
        const Snapshot* const now = current.load(std::memory_order_relaxed);
        if (now && std::find(now->begin(), now->end(), observer) != now->end()) {
            std::unique_ptr<Snapshot> next;
            if (now->size() > 1) {
                next = std::make_unique<Snapshot>(*now);
                next->erase(std::find(next->begin(), next->end(), observer));
            }
            Replace(std::move(next));
        }
        // After Replace's exchange, both sequentially consistent: a delivery that is not
        // claimed yet takes the snapshot without observer.
        if (!delivery.load(std::memory_order_seq_cst)) return;
        if (deliveringThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
        ++waitingUnsubscribes;
        while (StillAhead(observer)) deliveryProgress.wait_for(lock, WAITER_RECHECK);
        --waitingUnsubscribes;
    }

    ~EventHandlerList() override
    {
        delete current.load(std::memory_order_relaxed);
        FreeRetired();
    }

protected:
    // Unsubscribe calls now waiting for a delivery to move on.
    int WaitingUnsubscribes() const { return waitingUnsubscribes.load(); }

    // Calls (observer->*method)(args...) for every observer subscribed when the delivery
    // begins, in subscription order. Arguments are bound by reference, so every observer
    // receives the caller's own objects. Allocates nothing.
    template <class... Params, class... Args>
    void Notify(void (Observer::*method)(Params...), Args&&... args)
    {
        // Most lists are empty most of the time (a capture stream nobody observes reports every
        // frame it evicts): tell that at once. A Subscribe that has not happened before this
        // call may or may not be seen.
        if (observerCount.load(std::memory_order_acquire) > 0) Deliver(method, std::forward<Args>(args)...);
    }

private:
    template <class... Params, class... Args>
    void Deliver(void (Observer::*method)(Params...), Args&&... args)
    {
        Delivery nested;  // the record of a delivery made from inside another one
        Delivery& record = Claim(nested);
        DeliveryEnd end{*this, record};
        const Snapshot* const snapshot = record.snapshot.load(std::memory_order_relaxed);
        if (!snapshot) return;  // emptied meanwhile
        const size_t count = snapshot->size();
        for (size_t next = 0;;) {
            Observer* const observer = (*snapshot)[next];
            ExecutePolicy::Execute([&] { (observer->*method)(args...); });
            // Past the last observer the end of the delivery tells the waiters.
            if (++next == count) break;
            // Only this thread writes position. A waiter that has just counted itself may miss
            // this step while this check misses it (neither order excludes that, and one that
            // does would cost every observer of every frame); it then finds the step on its
            // own, within WAITER_RECHECK.
            record.position.store(next, std::memory_order_release);
            if (waitingUnsubscribes.load(std::memory_order_relaxed) > 0) {
                std::lock_guard<std::mutex> lock(listMutex);
                deliveryProgress.notify_all();
            }
        }
    }

    // A published list of observers: never changed once published. Null stands for none.
    using Snapshot = std::vector<Observer*>;

    // How long a waiter sleeps at most before it looks at the deliveries again, should a
    // delivery have missed it.
    static constexpr std::chrono::milliseconds WAITER_RECHECK{1};

    // A delivery under way on deliveringThread and the snapshot it took. The outermost
    // delivery's record is the list's own (outermost), so that a waiter may still look at it
    // as it ends; deliveries nested in it stack records of their own through outer.
    struct Delivery {
        std::atomic<const Snapshot*> snapshot{nullptr};  // null until taken
        std::atomic<size_t> position{0};  // observers of the snapshot already called
        Delivery* outer = nullptr;        // written before the record is published
    };

    // Makes the list the delivery of this thread, waiting for another thread's to end, and
    // gives the record that holds its snapshot: outermost, or nested for one from inside a
    // delivery of this thread.
    Delivery& Claim(Delivery& nested)
    {
        Delivery* idle = nullptr;
        if (delivery.compare_exchange_strong(idle, &outermost, std::memory_order_seq_cst)) {
            deliveringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
            TakeSnapshot(outermost);
            if (waitingUnsubscribes.load(std::memory_order_relaxed) > 0) {
                std::lock_guard<std::mutex> lock(listMutex);
                deliveryProgress.notify_all();
            }
            return outermost;
        }
        return ClaimSlowly(nested);
    }

    Delivery& ClaimSlowly(Delivery& nested)
    {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(listMutex);
        // Only this thread writes its own id, and clears it before its delivery ends.
        if (deliveringThread.load(std::memory_order_relaxed) == self) {
            nested.outer = delivery.load(std::memory_order_relaxed);
            TakeSnapshot(nested);
            delivery.store(&nested, std::memory_order_release);
            return nested;
        }
        ++waitingDeliveries;
        for (Delivery* idle = nullptr;
             !delivery.compare_exchange_strong(idle, &outermost, std::memory_order_seq_cst); idle = nullptr) {
            deliveryProgress.wait_for(lock, WAITER_RECHECK);
        }
        --waitingDeliveries;
        deliveringThread.store(self, std::memory_order_relaxed);
        TakeSnapshot(outermost);
        deliveryProgress.notify_all();
        return outermost;
    }

    // Sequentially consistent, after the claim: a snapshot that Unsubscribe replaced before it
    // found the list unclaimed is never taken.
    void TakeSnapshot(Delivery& record)
    {
        record.position.store(0, std::memory_order_relaxed);
        record.snapshot.store(current.load(std::memory_order_seq_cst), std::memory_order_release);
    }

    // Ends a delivery, also by an exception. The outermost one does without listMutex unless
    // snapshots wait to be freed or somebody waits; a nested record goes with its Notify, so
    // it is unlinked under listMutex, which every reader of the records holds.
    struct DeliveryEnd {
        EventHandlerList& list;
        Delivery& record;
        ~DeliveryEnd()
        {
            if (&record != &list.outermost) {
                std::lock_guard<std::mutex> lock(list.listMutex);
                list.delivery.store(record.outer, std::memory_order_release);
                list.deliveryProgress.notify_all();
                return;
            }
            list.deliveringThread.store(std::thread::id(), std::memory_order_relaxed);
            if (list.anyRetired.load(std::memory_order_relaxed)) {
                // While the list is still claimed, no delivery holds a replaced snapshot.
                std::lock_guard<std::mutex> lock(list.listMutex);
                list.FreeRetired();
                list.outermost.snapshot.store(nullptr, std::memory_order_relaxed);
                list.delivery.store(nullptr, std::memory_order_release);
                list.deliveryProgress.notify_all();
                return;
            }
            // Release: the next delivery, on any thread, comes after this one's calls.
            list.outermost.snapshot.store(nullptr, std::memory_order_release);
            list.delivery.store(nullptr, std::memory_order_release);
            if (list.waitingUnsubscribes.load(std::memory_order_relaxed) > 0 ||
                list.waitingDeliveries.load(std::memory_order_relaxed) > 0) {
                std::lock_guard<std::mutex> lock(list.listMutex);
                list.deliveryProgress.notify_all();
            }
        }
    };

    // Called under listMutex: publishes next (null: no observers) for the deliveries that
    // begin from now on, and keeps the snapshot it replaces until no delivery can hold it.
    void Replace(std::unique_ptr<Snapshot> next)
    {
        retired.reserve(retired.size() + 1);
        const size_t count = next ? next->size() : 0;
        const Snapshot* const previous = current.exchange(next.release(), std::memory_order_seq_cst);
        observerCount.store(count, std::memory_order_release);
        if (previous) {
            retired.push_back(previous);
            anyRetired.store(true, std::memory_order_relaxed);
        }
        // Sequentially consistent, after the exchange: a delivery claimed later takes the new
        // snapshot, and one that ended released what it held.
        if (!delivery.load(std::memory_order_seq_cst)) FreeRetired();
    }

    // Called under listMutex (or by the destructor) when no delivery holds a replaced snapshot.
    void FreeRetired()
    {
        for (const Snapshot* snapshot : retired) delete snapshot;
        retired.clear();
        anyRetired.store(false, std::memory_order_relaxed);
    }

    // Called under listMutex, by a waiter that has counted itself: whether a delivery of
    // another thread has yet to finish calling observer.
    bool StillAhead(Observer* observer) const
    {
        for (const Delivery* running = delivery.load(std::memory_order_acquire); running; running = running->outer) {
            const Snapshot* const snapshot = running->snapshot.load(std::memory_order_acquire);
            if (!snapshot) return true;  // claimed, its snapshot not taken yet
            // Acquire: the calls before that step are over. A value that is behind only makes
            // the waiter wait on; one of a later delivery means this one has ended.
            const size_t done = running->position.load(std::memory_order_acquire);
            if (std::find(snapshot->begin() + static_cast<std::ptrdiff_t>(std::min(done, snapshot->size())),
                          snapshot->end(), observer) != snapshot->end()) {
                return true;
            }
        }
        return false;
    }

    std::mutex listMutex;  // serialises Subscribe and Unsubscribe; guards retired
    // What a delivery that begins now takes; replaced (never changed) under listMutex.
    std::atomic<const Snapshot*> current{nullptr};
    std::atomic<size_t> observerCount{0};  // current's size
    std::vector<const Snapshot*> retired;  // guarded by listMutex: replaced, maybe still held
    std::atomic<bool> anyRetired{false};   // written under listMutex: retired is not empty
    Delivery outermost;
    // The innermost delivery under way, null when none: claimed and ended by the delivering
    // thread, a nested one linked and unlinked under listMutex.
    std::atomic<Delivery*> delivery{nullptr};
    std::atomic<std::thread::id> deliveringThread{};  // the outermost delivery's thread, if any
    std::condition_variable deliveryProgress;  // with listMutex: a delivery moved on or ended
    std::atomic<int> waitingUnsubscribes{0};   // Unsubscribe calls waiting for a delivery to move on
    std::atomic<int> waitingDeliveries{0};     // deliveries of other threads waiting for their turn
};

}  // namespace Quolin::Core
