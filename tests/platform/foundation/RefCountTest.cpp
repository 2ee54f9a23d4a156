/*
 * Exercises the reference count behind intrusive pointers, on one thread and on several, then the
 * microsecond clock and the removal of files. The count tests use a small object that records its
 * own destruction in an int owned by the test.
 */
#include "platform/foundation/IRefCountable.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/ioPath.h"
#include "platform/foundation/UpTime.h"

#include <fstream>

namespace Quolin::Core {
namespace {

class Counted : public virtual IRefCountable {
public:
    explicit Counted(int* destroyed) : destroyed(destroyed) {}
    // Counts instead of setting a flag, so a second destruction would show as 2.
    ~Counted() override { ++*destroyed; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
    int* destroyed;
};

TEST(RefCount, TheLastReleaseDestroysTheObjectOnce)
{
    int destroyed = 0;
    boost::intrusive_ptr<IRefCountable> first(new Counted(&destroyed));
    EXPECT_EQ(first->GetRefCount(), 1);
    {
        auto second = first;
        EXPECT_EQ(first->GetRefCount(), 2);
    }
    EXPECT_EQ(destroyed, 0);
    first.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, ReferencesTakenAndDroppedOnManyThreadsBalance)
{
    int destroyed = 0;
    boost::intrusive_ptr<IRefCountable> shared(new Counted(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each round takes a reference and drops it at once. If the count were not atomic,
            // updates from the four threads could be lost and it would not return to 1.
            for (int i = 0; i < 10000; ++i) boost::intrusive_ptr<IRefCountable> copy = shared;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared->GetRefCount(), 1);
    shared.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(UpTime, IsMonotonicMicroseconds)
{
    const long long first = GetUpTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long second = GetUpTime();
    // Sleeping 20 ms moves it by at least 20,000 us; it cannot check the upper side exactly.
    EXPECT_GE(second - first, 20000);
}

TEST(RemoveFile, RemovesAFileAndReportsWhatItDid)
{
    const ioPath path(::testing::TempDir() + "remove-me-\xc3\xa9.txt");
    // The temporary stream closes the file at the end of this statement, before it is removed.
    std::ofstream(path.ToFsPath()) << "x";
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_FALSE(std::filesystem::exists(path.ToFsPath()));
    // The file is already gone, which gives false, not an error.
    EXPECT_FALSE(RemoveFile(path));
    EXPECT_FALSE(RemoveFile(ioPath()));
}

}  // namespace
}  // namespace Quolin::Core
