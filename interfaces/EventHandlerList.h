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
// never overlap: a delivery holds notifyMutex from start to end, and copies the list (under
// listMutex, released before any observer is called) once it holds it. Subscriptions change
// freely while a delivery runs; the running delivery keeps its copy. Both mutexes are
// recursive: an observer may subscribe, unsubscribe or notify the same list from inside a
// delivery; a nested notification is delivered at once, before the outer one goes on.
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
// called), releases both mutexes and reaches the caller of Notify.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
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
    void Subscribe(Observer* observer) override
    {
        if (!observer) return;
        std::lock_guard<std::recursive_mutex> lock(listMutex);
        if (std::find(observers.begin(), observers.end(), observer) != observers.end()) return;
        observers.push_back(observer);
        observerCount.store(observers.size(), std::memory_order_release);
    }

    void Unsubscribe(Observer* observer) override
    {
        if (!observer) return;
        std::unique_lock<std::recursive_mutex> lock(listMutex);
        auto found = std::find(observers.begin(), observers.end(), observer);
        if (found != observers.end()) observers.erase(found);
        observerCount.store(observers.size(), std::memory_order_release);
        if (!delivery || deliveringThread == std::this_thread::get_id()) return;
        ++waiters;
        deliveryProgress.wait(lock, [&] { return !StillAhead(observer); });
        --waiters;
    }

    ~EventHandlerList() override = default;

protected:
    // Unsubscribe calls now waiting for a delivery to move past their observer.
    int WaitingUnsubscribes() const { return waiters.load(); }

    // Calls (observer->*method)(args...) for every observer subscribed when the delivery
    // begins, in subscription order. Arguments are bound by reference, so every observer
    // receives the caller's own objects. Nothing is allocated up to INLINE_OBSERVERS
    // observers; beyond that, the copy of the list is the one allocation.
    template <class... Params, class... Args>
    void Notify(void (Observer::*method)(Params...), Args&&... args)
    {
        // Most lists are empty most of the time (a capture stream nobody observes reports every
        // frame it evicts): tell that without a lock. A Subscribe that has not happened before
        // this call may or may not be seen, as with the lock.
        if (observerCount.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<std::recursive_mutex> delivering(notifyMutex);
        Delivery current;
        {
            std::lock_guard<std::recursive_mutex> lock(listMutex);
            if (observers.empty()) return;
            current.Copy(observers);
            current.outer = delivery;
            delivery = &current;
            deliveringThread = std::this_thread::get_id();
        }
        DeliveryEnd end{*this, current};
        // Bound once; each per-observer std::function holds only two pointers, which fits
        // std::function's own storage, so delivering allocates nothing.
        auto bound = [&](Observer* observer) { (observer->*method)(args...); };
        for (Observer* observer : current) {
            ExecutePolicy::Execute(std::function<void()>([&bound, observer] { bound(observer); }));
            // Only this thread writes position. Both sequentially consistent: a waiter counts
            // itself before it reads position, so either it sees this step or this check sees
            // it (with weaker orders both could read the old values, and the waiter would
            // sleep on until the delivery ends).
            current.position.store(current.position.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
            if (waiters.load(std::memory_order_seq_cst) > 0) {
                std::lock_guard<std::recursive_mutex> lock(listMutex);
                deliveryProgress.notify_all();
            }
        }
    }

private:
    static constexpr size_t INLINE_OBSERVERS = 8;

    // One delivery under way on deliveringThread, with its copy of the list; nested
    // deliveries stack through outer.
    struct Delivery {
        void Copy(const std::vector<Observer*>& list)
        {
            count = list.size();
            if (count <= INLINE_OBSERVERS) {
                std::copy(list.begin(), list.end(), inlineCopy.begin());
                first = inlineCopy.data();
            } else {
                heapCopy = list;
                first = heapCopy.data();
            }
        }
        Observer* const* begin() const { return first; }
        Observer* const* end() const { return first + count; }

        std::array<Observer*, INLINE_OBSERVERS> inlineCopy;
        std::vector<Observer*> heapCopy;
        Observer* const* first = nullptr;
        size_t count = 0;
        std::atomic<size_t> position{0};  // observers of the copy already called
        Delivery* outer = nullptr;
    };

    // Unlinks a delivery when it ends, also by an exception.
    struct DeliveryEnd {
        EventHandlerList& list;
        Delivery& current;
        ~DeliveryEnd()
        {
            std::lock_guard<std::recursive_mutex> lock(list.listMutex);
            list.delivery = current.outer;
            if (list.waiters.load(std::memory_order_relaxed) > 0) list.deliveryProgress.notify_all();
        }
    };

    // Called with listMutex held: whether a delivery of another thread has yet to finish
    // calling observer.
    bool StillAhead(Observer* observer) const
    {
        for (const Delivery* running = delivery; running; running = running->outer) {
            const size_t done = running->position.load(std::memory_order_seq_cst);  // see Notify
            if (std::find(running->begin() + done, running->end(), observer) != running->end()) {
                return true;
            }
        }
        return false;
    }

    std::vector<Observer*> observers;  // guarded by listMutex; no nulls, no duplicates
    std::atomic<size_t> observerCount{0};  // observers.size(), written under listMutex
    std::recursive_mutex listMutex;
    std::recursive_mutex notifyMutex;  // held for the whole of one delivery
    Delivery* delivery = nullptr;      // guarded by listMutex: the innermost delivery under way
    std::thread::id deliveringThread;  // guarded by listMutex: the thread delivery belongs to
    std::condition_variable_any deliveryProgress;  // with listMutex: a delivery moved on or ended
    std::atomic<int> waiters{0};       // Unsubscribe calls waiting for a delivery to move on
};

}  // namespace Quolin::Core
