#pragma once
// IncomingCalls: the bookkeeping that lets a reference-counted object be called through a
// raw pointer from threads it does not own (a back end's session or monitor calling its
// observer) and still be destroyed safely.
//
// A back end calls its observers without holding a reference to them, so the observer's
// last reference can go (on the host's thread) while a call is running inside it (on a
// back-end thread), or from inside such a call (a host observer dropping the object in a
// notification). The owner brackets every such call with a Scope, answers the reference
// counting with QUOLIN_REFCOUNTED_WITH_CALLS, and closes the gate in its destructor:
//
//   class Relay final : public virtual IThing, public IThingObserver {
//       Core::RefCountImpl refCount;
//       QUOLIN_REFCOUNTED_WITH_CALLS(refCount, calls)
//       IncomingCalls calls;
//
//       void OnEvent() override {
//           IncomingCalls::Scope call(calls, this);
//           if (!call) return;                      // the object is being destroyed
//           ...
//       }                                            // may delete this: touch nothing after
//       ~Relay() override { source->Unsubscribe(this); calls.Close(); }
//   };
//
// Guarantees:
// - The last reference released on a thread that has a call under way does not destroy the
//   object at once: the outermost Scope of that thread does, when it ends, on that thread.
//   The destructor therefore never runs underneath a call into the same object.
// - Close waits until no other thread has a call under way, and turns away calls that
//   begin after it, so a call that began before the destruction ends before the object
//   goes. (Observer lists already wait like this in Unsubscribe; Close covers every call
//   that reaches the object, whichever way it came.)
// - Not covered: a call that reaches the object after its destructor has finished. The
//   owner must stop its callers first (leave the observer lists it joined) and close the
//   gate after that.
//
// Threads: every operation may be called from any thread. Nothing here calls out while
// holding its mutex.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/IRefCountable.h"

namespace Quolin::Grabix {

class IncomingCalls {
public:
    IncomingCalls() = default;
    IncomingCalls(const IncomingCalls&) = delete;
    IncomingCalls& operator=(const IncomingCalls&) = delete;

    // One call into owner, from its beginning to its end. False when the gate is closed.
    class Scope {
    public:
        Scope(IncomingCalls& calls, const Core::IRefCountable* owner) : calls(calls), owner(owner), entered(calls.Enter())
        {
        }
        ~Scope()
        {
            if (entered && calls.Leave()) delete owner;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        explicit operator bool() const noexcept { return entered; }

    private:
        IncomingCalls& calls;
        const Core::IRefCountable* owner;
        const bool entered;
    };

    // The owner's Release: drops one reference of count and deletes owner at 0, unless the
    // calling thread is inside a call into the owner; then the end of its outermost call
    // deletes it. Returns the count after the decrement.
    long Release(const Core::RefCountImpl& count, const Core::IRefCountable* owner) const noexcept
    {
        const long remaining = count.Decrement();
        if (remaining == 0 && DeleteOnLastRelease()) delete owner;
        return remaining;
    }

    // For the owner's destructor, after the owner's callers have been stopped: turns new
    // calls away and waits until no call of another thread is under way.
    void Close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        closing = true;
        const std::thread::id self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::all_of(callers.begin(), callers.end(), [&](std::thread::id id) { return id == self; });
        });
    }

private:
    // True when the owner is to be deleted now; false when the calling thread is inside a
    // call into it, whose end will delete it.
    bool DeleteOnLastRelease() const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (std::find(callers.begin(), callers.end(), self) == callers.end()) return true;
        deleteWhenLeft = true;
        deleter = self;
        return false;
    }

    bool Enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) return false;
        callers.push_back(std::this_thread::get_id());
        return true;
    }

    // True when the owner is to be deleted now, by the caller.
    bool Leave() noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::thread::id self = std::this_thread::get_id();
        callers.erase(std::find(callers.begin(), callers.end(), self));
        if (closing) idle.notify_all();
        if (!deleteWhenLeft || deleter != self) return false;
        if (std::find(callers.begin(), callers.end(), self) != callers.end()) return false;
        deleteWhenLeft = false;
        return true;
    }

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::thread::id> callers;  // guarded by mutex: one entry per call under way
    bool closing = false;                  // guarded by mutex
    mutable bool deleteWhenLeft = false;   // guarded by mutex
    mutable std::thread::id deleter;       // guarded by mutex: the thread that released last
};

}  // namespace Quolin::Grabix

// QUOLIN_REFCOUNTED for a class whose calls go through an IncomingCalls gate: the last
// release inside a call defers the deletion to the end of that call.
#define QUOLIN_REFCOUNTED_WITH_CALLS(field, gate)                                          \
public:                                                                                    \
    long AddRef() const noexcept override { return field.Increment(); }                    \
    long GetRefCount() const noexcept override { return field.Get(); }                     \
    long Release() const noexcept override { return gate.Release(field, this); }           \
                                                                                           \
private:
