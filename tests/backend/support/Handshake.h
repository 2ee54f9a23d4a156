#pragma once
// Handshakes for tests of threaded code: a latch, and a latch that opens when a thread ends.
//
//   Latch ended;
//   // on the thread to watch:
//   OpenWhenThisThreadEnds(ended);
//   // on the test's thread:
//   ended.Wait();   // that thread has finished everything it ran, its thread-locals too

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Quolin::Test {

class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // False when it did not open within timeout.
    bool Wait(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return open; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return open;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;  // guarded by mutex
};

// Opens latch as the calling thread ends, after everything else the thread ran (the last
// thread-local to be made is the first to go). Once per thread.
inline void OpenWhenThisThreadEnds(Latch& latch)
{
    struct Opener {
        Latch* latch;
        ~Opener() { latch->Open(); }
    };
    static thread_local std::unique_ptr<Opener> opener;
    opener.reset(new Opener{&latch});
}

}  // namespace Quolin::Test
