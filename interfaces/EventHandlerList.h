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
// Subscribe, Unsubscribe and Notify may be called from any thread. Notify copies the list
// under listMutex, releases it, then delivers under notifyMutex, so deliveries of one list
// never overlap and subscriptions change freely while one runs. Both mutexes are recursive:
// an observer may subscribe, unsubscribe or notify the same list from inside a delivery;
// a nested notification is delivered at once, before the outer one goes on.
//
// WARNING
// A delivery works from the copy taken before it waited for notifyMutex: an observer that
// unsubscribes after that moment (on another thread, or while the delivery waits) may still
// receive that one delivery. Unsubscribe does not wait for a delivery under way; an
// observer that is destroyed right after unsubscribing must make sure by other means that
// no delivery can still reach it. Observers are raw pointers: the list never owns them.
//
// An exception thrown by an observer ends the delivery (the observers after it are not
// called), releases both mutexes and reaches the caller of Notify.

#include <algorithm>
#include <functional>
#include <mutex>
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
    }

    void Unsubscribe(Observer* observer) override
    {
        if (!observer) return;
        std::lock_guard<std::recursive_mutex> lock(listMutex);
        auto found = std::find(observers.begin(), observers.end(), observer);
        if (found != observers.end()) observers.erase(found);
    }

    ~EventHandlerList() override = default;

protected:
    // Calls (observer->*method)(args...) for every observer subscribed when Notify began, in
    // subscription order. Arguments are bound by reference, so every observer receives the
    // caller's own objects; the only allocation is the copy of the observer vector.
    template <class... Params, class... Args>
    void Notify(void (Observer::*method)(Params...), Args&&... args)
    {
        std::vector<Observer*> snapshot;
        {
            std::lock_guard<std::recursive_mutex> lock(listMutex);
            if (observers.empty()) return;
            snapshot = observers;
        }
        // Bound once; each per-observer std::function holds only two pointers, which fits
        // std::function's own storage, so delivering allocates nothing.
        auto bound = [&](Observer* observer) { (observer->*method)(args...); };
        std::lock_guard<std::recursive_mutex> delivering(notifyMutex);
        for (Observer* observer : snapshot) {
            ExecutePolicy::Execute(std::function<void()>([&bound, observer] { bound(observer); }));
        }
    }

private:
    std::vector<Observer*> observers;  // guarded by listMutex; no nulls, no duplicates
    std::recursive_mutex listMutex;
    std::recursive_mutex notifyMutex;  // held for the whole of one delivery
};

}  // namespace Quolin::Core
