#pragma once
// Intrusive reference counting, shared by every object of the framework and the plug-in.
//
// Every interface has IRefCountable as a virtual base; a concrete class keeps a RefCountImpl
// as its first field and answers the operations with QUOLIN_REFCOUNTED(field). Objects travel
// as boost::intrusive_ptr, whose hooks are the two free functions below.
//
//   class Frame : public virtual IFrame {
//       RefCountImpl refCount;
//       QUOLIN_REFCOUNTED(refCount)
//   };
//   boost::intrusive_ptr<IFrame> frame(new Frame);   // count 1: the pointer's reference
//
// Threads: the count is atomic; AddRef and Release may be called from any thread at once.

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/Visibility.h"

namespace Quolin::Core {

class QUOLIN_INTERFACE IRefCountable {
public:
    // Slot order: destructor, add a reference, read the count, release.
    virtual ~IRefCountable() = default;
    virtual long AddRef() const noexcept = 0;
    // Acquires: when the holder of a reference reads 1, the object is its own, and whatever the
    // others did through theirs before they let go is seen.
    virtual long GetRefCount() const noexcept = 0;
    // Drops one reference; deletes the object through the virtual destructor at 0.
    // Returns the count after the decrement.
    virtual long Release() const noexcept = 0;
};

// The atomic counter behind the IRefCountable operations of a concrete class.
class RefCountImpl {
public:
    RefCountImpl() noexcept = default;
    RefCountImpl(const RefCountImpl&) = delete;
    RefCountImpl& operator=(const RefCountImpl&) = delete;

    long Increment() const noexcept { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // acq_rel: the thread that reaches 0 must see every write made through other references.
    long Decrement() const noexcept { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    long Get() const noexcept { return count.load(std::memory_order_acquire); }

private:
    mutable std::atomic<long> count{0};
};

inline void intrusive_ptr_add_ref(const IRefCountable* object) noexcept { object->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* object) noexcept { object->Release(); }

}  // namespace Quolin::Core

// Answers the three IRefCountable operations of a class with its RefCountImpl field.
#define QUOLIN_REFCOUNTED(field)                                                       \
public:                                                                                \
    long AddRef() const noexcept override { return field.Increment(); }                \
    long GetRefCount() const noexcept override { return field.Get(); }                 \
    long Release() const noexcept override                                             \
    {                                                                                  \
        const long remaining = field.Decrement();                                      \
        if (remaining == 0) delete this;                                               \
        return remaining;                                                              \
    }                                                                                  \
                                                                                       \
private:
