#pragma once

#include <functional>

namespace Quolin::Core {

// Runs each delivery of an observer list at once, on the notifying thread.
struct SyncExecutePolicy {
    static void Execute(const std::function<void()>& call) { call(); }
};

}  // namespace Quolin::Core
