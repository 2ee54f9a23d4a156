// A frame that ends on a thread whose free list has already been emptied, while the thread
// goes, goes back to the allocator instead of into the emptied list, where nothing would free
// it. Seen with a replaced global operator delete: a binary of its own. (Under
// AddressSanitizer every block goes to the allocator, and the case holds trivially.)
#include "platform/media/FrameFreeList.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::atomic<void*> watched{nullptr};
std::atomic<bool> watchedFreed{false};

}  // namespace

void* operator new(std::size_t size)
{
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept
{
    if (memory && memory == watched.load()) watchedFreed = true;
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace Quolin::Proc {
namespace {

struct Probe {
    static void* operator new(std::size_t size) { return FrameFreeList<Probe>::Allocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { FrameFreeList<Probe>::Free(block, size); }

    char payload[48] = {};  // a frame object's size, about
};

// Holds a frame until the thread goes; made before the thread's free list is, it goes after it.
struct HeldUntilTheThreadGoes {
    ~HeldUntilTheThreadGoes() { delete probe; }
    Probe* probe = nullptr;
};

TEST(FrameFreeList, AFrameEndingAfterItsThreadsListWentGoesBackToTheAllocator)
{
    std::thread thread([] {
        thread_local HeldUntilTheThreadGoes held;
        held.probe = new Probe;
        watched = held.probe;
        delete new Probe;  // the thread's list comes to be, and goes before held
    });
    thread.join();
    EXPECT_TRUE(watchedFreed);
}

}  // namespace
}  // namespace Quolin::Proc
