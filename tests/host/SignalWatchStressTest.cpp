// SignalWatch's EndAtOnce, whose promise is about threads, under ThreadSanitizer too: a stop
// whose handler runs on another thread just as a scope comes or goes either ends the process
// at once or waits in the pipe as ever.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/host/SignalChild.h"

namespace Quolin::Host::Test {
namespace {

// Scopes made and left in a tight loop on the main thread while another thread stops at a
// moment of its own, the handler running there: either the stop landed inside a scope and
// ended the process (also when the scope was just going), or it waits in the pipe. Never
// lost, never both, never a hang.
TEST(SignalWatchStress, AStopAsScopesComeAndGoEndsTheProcessOrWaits)
{
    int ended = 0, waited = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const SignalEnding ending = InChild([round] {
            std::atomic<bool> go{false}, done{false};
            std::thread stopper([&go, &done, round] {
                while (!go.load()) {
                }
                // A moment that differs from round to round.
                for (volatile int spin = 0; spin < round * 1000; spin = spin + 1) {
                }
                // To this thread, which runs the handler at once (ThreadSanitizer may hold a
                // signal back from a thread in a call until it returns).
                pthread_kill(pthread_self(), SIGTERM);
                // Alive until the loop is over, which the stop may not let it be.
                while (!done.load()) std::this_thread::yield();
            });
            go.store(true);
            for (int i = 0; i < 20000; ++i) {
                const SignalWatch::EndAtOnce scope;
            }
            done.store(true);
            stopper.join();
            EndByWhatWaits();
        });
        ASSERT_FALSE(ending.hung) << ending.said;
        ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
        const int status = WEXITSTATUS(ending.status);
        if (status == ENDED_AT_ONCE) {
            ++ended;
            EXPECT_EQ(ending.said, "put back\nstopped\n");
        } else {
            ++waited;
            EXPECT_EQ(status, STOP_WAITED) << "the stop was lost";
            EXPECT_EQ(ending.said, "");
        }
    }
    RecordProperty("ended", ended);
    RecordProperty("waited", waited);
}

}  // namespace
}  // namespace Quolin::Host::Test
