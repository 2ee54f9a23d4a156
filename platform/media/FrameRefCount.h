#pragma once
// FrameRefCount: the reference count of a frame object, for QUOLIN_REFCOUNTED.
//
// Like Core::RefCountImpl, except that dropping the only reference takes no atomic
// subtraction: the frame path ends every frame object once per frame, and the holder of the
// only reference is alone with the object (nobody else can take or drop one meanwhile).
//
//   class Frame final : public IFrame {
//       FrameRefCount refCount;
//       QUOLIN_REFCOUNTED(refCount)
//   };
//
// Threads: as RefCountImpl; Increment and Decrement may be called from any thread at once.

#include <atomic>

namespace Quolin::Proc {

class FrameRefCount {
public:
    FrameRefCount() noexcept = default;
    FrameRefCount(const FrameRefCount&) = delete;
    FrameRefCount& operator=(const FrameRefCount&) = delete;

    long Increment() const noexcept { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The count left. Acquire, also for the only reference: the thread that ends the object
    // must see every write made through the references dropped before.
    long Decrement() const noexcept
    {
        if (IsOnly()) return 0;
        return count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    long Get() const noexcept { return count.load(std::memory_order_acquire); }
    // Whether the caller's reference is the only one: then the object is the caller's alone.
    bool IsOnly() const noexcept { return count.load(std::memory_order_acquire) == 1; }

private:
    mutable std::atomic<long> count{0};
};

}  // namespace Quolin::Proc
