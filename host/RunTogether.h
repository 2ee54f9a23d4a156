#pragma once
// RunTogether: runs jobs that each mostly wait, such as releasing a capture stream (it pauses
// 200 ms as it leaves its splitter), each on a thread of its own, and returns once all are done,
// so that their waits overlap instead of adding up. A job whose thread cannot be made runs on
// the caller's thread. A job must not throw.

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace Quolin::Host {

inline void RunTogether(const std::vector<std::function<void()>>& jobs)
{
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 1; i < jobs.size(); ++i) {
        try {
            threads.emplace_back(jobs[i]);
        } catch (const std::system_error&) {
            jobs[i]();
        }
    }
    if (!jobs.empty()) jobs.front()();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace Quolin::Host
