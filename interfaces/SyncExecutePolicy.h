#pragma once

#include <functional>

namespace Quolin::Core {

// Runs each delivery of an observer list at once, on the notifying thread.
struct SyncExecutePolicy {
    static void Execute(const std::function<void()>& call) { call(); }
    // The same for a call of any type, without wrapping it: what the observer lists use, as
    // they deliver every frame.
    template <class Call>
    static void Execute(Call&& call)
    {
        call();
    }
};

}  // namespace Quolin::Core
