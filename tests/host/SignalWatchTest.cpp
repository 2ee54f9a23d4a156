// SignalWatch's EndAtOnce: a stop that lands while a scope lives ends the process at once
// from its handler, on whichever thread it lands.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/host/SignalChild.h"

namespace Quolin::Host::Test {
namespace {

// A stop from another thread while the main thread waits inside a scope, sent to the main
// thread or to the process (any thread may take it): the process ends at once, the terminal's
// putting back first, with the line and status of the ending.
TEST(SignalWatch, AStopInsideAScopeEndsTheProcessFromWhicheverThreadTakesIt)
{
    for (const bool toTheProcess : {false, true}) {
        SCOPED_TRACE(toTheProcess ? "to the process" : "to the main thread");
        const SignalEnding ending = InChild([toTheProcess] {
            const pthread_t main = pthread_self();
            const SignalWatch::EndAtOnce waiting;
            // Both threads wait for what never comes, as a look-up waits for a portal.
            int never[2];
            if (pipe(never) != 0) _exit(STOP_LOST);
            std::thread([main, toTheProcess, never] {
                if (toTheProcess) {
                    kill(getpid(), SIGTERM);
                } else {
                    pthread_kill(main, SIGTERM);
                }
                char byte;
                for (;;) [[maybe_unused]] const ssize_t got = read(never[0], &byte, 1);
            }).detach();
            char byte;
            for (;;) [[maybe_unused]] const ssize_t got = read(never[0], &byte, 1);
        });
        ASSERT_FALSE(ending.hung) << ending.said;
        ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
        EXPECT_EQ(WEXITSTATUS(ending.status), ENDED_AT_ONCE) << ending.said;
        EXPECT_EQ(ending.said, "put back\nstopped\n");
    }
}

}  // namespace
}  // namespace Quolin::Host::Test
