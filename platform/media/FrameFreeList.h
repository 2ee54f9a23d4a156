#pragma once
// FrameFreeList: where the frame classes take the memory of their objects from.
//
// Every captured frame makes frame objects (the producer's, and a copy per capture stream)
// that live for a few frame periods and end on the thread that drops them last. Each thread
// keeps the blocks of the frame objects it ended, up to CAPACITY of each class, and makes
// its next ones from them: a producer that ends the frames it made (a stream nobody reads
// evicts them) allocates nothing, and the others cost what the allocator costs.
//
//   class Frame final : public IFrame {
//   public:
//       static void* operator new(std::size_t size) { return FrameFreeList<Frame>::Allocate(size); }
//       static void operator delete(void* block, std::size_t size) { FrameFreeList<Frame>::Free(block, size); }
//   };
//
// Threads: each thread has lists of its own; a block may end on another thread than the one
// it was made on. Under AddressSanitizer every block goes back to the allocator, so that a
// frame used after its end is still caught.

#include <cstddef>
#include <new>

namespace Quolin::Proc {

template <class Object>
class FrameFreeList {
public:
    static constexpr std::size_t CAPACITY = 64;

    static void* Allocate(std::size_t size)
    {
        if (size == sizeof(Object) && !BYPASS && blocks.count > 0) return blocks.free[--blocks.count];
        return ::operator new(size);
    }

    static void Free(void* block, std::size_t size) noexcept
    {
        if (size == sizeof(Object) && !BYPASS && !blocks.closed && blocks.count < CAPACITY) {
            if (!blocks.emptiedOnExit) EmptyOnExit();
            blocks.free[blocks.count++] = block;
            return;
        }
        ::operator delete(block);
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool BYPASS = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool BYPASS = true;
#else
    static constexpr bool BYPASS = false;
#endif
#else
    static constexpr bool BYPASS = false;
#endif

    // Plain data, so that it is never destroyed: a frame that ends while the thread goes,
    // after the list was emptied, goes straight back to the allocator (closed).
    struct Blocks {
        void* free[CAPACITY];
        std::size_t count;
        bool emptiedOnExit;
        bool closed;
    };

    // Gives the blocks back when the thread ends.
    struct Emptier {
        ~Emptier()
        {
            blocks.closed = true;
            while (blocks.count > 0) ::operator delete(blocks.free[--blocks.count]);
        }
    };

    static void EmptyOnExit() noexcept
    {
        thread_local Emptier emptier;
        static_cast<void>(emptier);
        blocks.emptiedOnExit = true;
    }

    static inline thread_local Blocks blocks{};
};

}  // namespace Quolin::Proc
