// The observer list carries every captured frame, so a notification allocates nothing.
// Counted with a replaced global operator new.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "interfaces/EventHandlerList.h"
#include "platform/foundation/IRefCountable.h"

namespace {

std::atomic<long> allocations{0};
// Per thread, so that allocations made meanwhile by other threads are not counted, although the
// replaced operator serves the whole program.
thread_local bool counting = false;

}  // namespace

void* operator new(std::size_t size)
{
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
// Replaced together with operator new, since memory from malloc has to go back through free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace Quolin::Core {
namespace {

class Frame : public virtual IRefCountable {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

class IFrameObserver {
public:
    virtual ~IFrameObserver() = default;
    virtual void OnFrame(const boost::intrusive_ptr<const Frame>& frame) = 0;
    virtual void OnTagged(const void* source, const boost::intrusive_ptr<const Frame>& frame, int tag) = 0;
};

class Splitter : public EventHandlerList<IFrameObserver, SyncExecutePolicy> {
public:
    void Push(const boost::intrusive_ptr<const Frame>& frame) { Notify(&IFrameObserver::OnFrame, frame); }
    void PushTagged(const boost::intrusive_ptr<const Frame>& frame) { Notify(&IFrameObserver::OnTagged, this, frame, 7); }
};

class Sink : public IFrameObserver {
public:
    // Keeps a raw pointer: an intrusive_ptr held here would raise the reference count that the
    // test expects to be 1.
    void OnFrame(const boost::intrusive_ptr<const Frame>& frame) override { last = frame.get(); }
    void OnTagged(const void*, const boost::intrusive_ptr<const Frame>& frame, int) override { last = frame.get(); }
    const Frame* last = nullptr;
};

// Subscribing publishes the list; a notification takes it as it is, so it allocates nothing
// however many observers there are. The bound call never allocates.
TEST(EventHandlerListAllocation, ANotificationAllocatesNothing)
{
    for (const int observers : {1, 8, 9, 32}) {
        Splitter splitter;
        std::vector<Sink> sinks(static_cast<size_t>(observers));
        // Subscribing happens before the counting starts, so whatever it allocates for the list
        // does not matter.
        for (Sink& sink : sinks) splitter.Subscribe(&sink);
        boost::intrusive_ptr<const Frame> frame(new Frame);

        // Only the two pushes lie between setting and clearing the flag. The checks come
        // afterwards, because a failing one builds a message and would allocate by itself.
        allocations = 0;
        counting = true;
        splitter.Push(frame);
        splitter.PushTagged(frame);
        counting = false;
        EXPECT_EQ(allocations, 0) << observers << " observers";
        // The last subscriber holding this very frame shows that the delivery went through to the
        // end of the list; a count of zero alone would also result from calling nobody.
        EXPECT_EQ(sinks.back().last, frame.get());
        EXPECT_EQ(frame->GetRefCount(), 1) << "the frame reference is never copied per observer";
    }
}

TEST(EventHandlerListAllocation, NotifyingAnEmptyListAllocatesNothing)
{
    Splitter splitter;
    boost::intrusive_ptr<const Frame> frame(new Frame);
    allocations = 0;
    counting = true;
    // Covers the path with no observer to call, which the sizes in the test above leave out.
    splitter.Push(frame);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace Quolin::Core
