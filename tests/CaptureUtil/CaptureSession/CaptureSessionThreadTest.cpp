// The composite capture session under reports from several threads, and its lifetime against
// back-end sessions that outlive it. Run under ThreadSanitizer and AddressSanitizer.

#include "CaptureUtil/CaptureSession/CaptureSession.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/CaptureUtil/CaptureSession/CaptureSessionFakes.h"

namespace Quolin::Grabix::Test {
namespace {

class CaptureSessionThreadTest : public CompositeSessionTest {
protected:
    boost::intrusive_ptr<ICaptureSession> Make(int count)
    {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back("impl" + std::to_string(i));
        return CompositeSessionTest::Make(names);
    }
};

TEST_F(CaptureSessionThreadTest, FourBackEndThreadsReportingAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        factory->made.clear();
        RecordingObserver observer;
        auto session = Make(kThreads);
        StartAll(*session, &observer);
        std::vector<AudioProvider> audio;
        for (int i = 0; i < kThreads; ++i) audio.emplace_back(new FakeProvider<Proc::IStreamAudio>);

        Latch go;
        std::vector<std::thread> backEnd;
        for (int i = 0; i < kThreads; ++i) {
            backEnd.emplace_back([&, i] {
                go.Wait();
                Sub(i).ReportStarted(audio[i], nullptr);
                Sub(i).ReportError(ICaptureSessionObserver::ERROR_DEVICE_FAILED);
                Sub(i).ReportStopped();
            });
        }
        go.Open();
        // The host lists and stops while the reports arrive.
        for (int i = 0; i < 20; ++i) session->GetItems();
        session->Stop();
        for (auto& thread : backEnd) thread.join();

        int started = 0, stopped = 0;
        std::vector<const ICaptureSessionObservable*> failed;
        for (const auto& report : observer.Reports()) {
            switch (report.kind) {
            case Report::Started:
                ++started;
                EXPECT_EQ(report.session, dynamic_cast<const ICaptureSessionObservable*>(session.get()));
                EXPECT_NE(std::find(audio.begin(), audio.end(), report.audio), audio.end());
                EXPECT_EQ(report.video, nullptr);  // four sub-sessions: nothing is drawn
                break;
            case Report::Error:
                failed.push_back(report.session);
                EXPECT_EQ(report.error, ICaptureSessionObserver::ERROR_DEVICE_FAILED);
                break;
            case Report::Stopped:
                ++stopped;
                break;
            }
        }
        // Every started report that finds nothing awaited completes a start: at least the
        // last one, at most one each.
        EXPECT_GE(started, 1);
        EXPECT_LE(started, kThreads);
        std::sort(failed.begin(), failed.end());
        std::vector<const ICaptureSessionObservable*> expected;
        for (int i = 0; i < kThreads; ++i) expected.push_back(&Sub(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(failed, expected);
        // Only the fourth stopped report finds every launched name stopped.
        EXPECT_EQ(stopped, 1);
    }
}

TEST_F(CaptureSessionThreadTest, ASubSessionReportingAfterTheSessionWasReleasedReachesNothing)
{
    RecordingObserver observer;
    auto session = Make(2);
    StartAll(*session, &observer);
    session->Stop();
    session.reset();
    // The back end keeps its sessions alive and reports from a thread of its own.
    std::thread late([&] {
        Sub(0).ReportStarted();
        Sub(0).ReportError(ICaptureSessionObserver::ERROR_DEVICE_LOST);
        Sub(1).ReportStopped();
    });
    late.join();
    EXPECT_TRUE(observer.Reports().empty());
}

TEST_F(CaptureSessionThreadTest, ReleaseWaitsForAReportUnderWayOnAnotherThread)
{
    RecordingObserver observer;
    auto session = Make(1);
    StartAll(*session, &observer);
    Latch inside, left, finish;
    std::mutex journalMutex;
    std::vector<std::string> journal;
    auto note = [&](const char* text) {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(text);
    };
    observer.action = [&](const Report&) {
        inside.Open();
        finish.Wait();
        note("report over");
    };
    Sub(0).onUnsubscribe = [&](ICaptureSessionObserver*) { left.Open(); };

    std::thread backEnd([&] { Sub(0).ReportStopped(); });
    inside.Wait();
    std::thread host([&] {
        session.reset();
        note("released");
    });
    left.Wait();  // the destruction has begun
    // A destruction that did not wait would usually be over first; only a timeout could
    // force that order, so a broken wait shows most of the time rather than every time.
    finish.Open();
    backEnd.join();
    host.join();
    EXPECT_EQ(journal, (std::vector<std::string>{"report over", "released"}));
}

// Opens a latch when the thread that made it ends, after everything that thread ran.
struct ThreadEnd {
    Latch* ended;
    ~ThreadEnd() { ended->Open(); }
};

void OpenWhenThisThreadEnds(Latch& latch)
{
    static thread_local std::unique_ptr<ThreadEnd> end;
    end.reset(new ThreadEnd{&latch});
}

TEST_F(CaptureSessionThreadTest, AnObserverDroppingTheSessionInsideAReportOnABackEndThread)
{
    RecordingObserver first, second;
    auto session = Make(1);
    StartAll(*session, &first);
    session->Subscribe(&second);
    std::vector<std::string> journal;  // written on the back-end thread only
    first.action = [&](const Report&) {
        session.reset();  // the host's last reference
        journal.push_back("dropped");
    };
    second.action = [&](const Report&) { journal.push_back("second observer"); };
    std::thread::id reporting, stopping;
    Latch stopThreadEnded;
    EXPECT_CALL(Sub(0), Stop()).WillOnce([&] {
        stopping = std::this_thread::get_id();
        OpenWhenThisThreadEnds(stopThreadEnded);
    });

    std::thread backEnd([&] {
        reporting = std::this_thread::get_id();
        Sub(0).ReportStopped();
    });
    backEnd.join();
    // The session stayed whole until the report was over, then went on that thread.
    EXPECT_EQ(journal, (std::vector<std::string>{"dropped", "second observer"}));
    EXPECT_EQ(second.Kinds(), (std::vector<Report::Kind>{Report::Stopped}));
    // Its sub-session was stopped on another thread: a back end's Stop waits for the
    // threads that it reports on.
    stopThreadEnded.Wait();
    EXPECT_NE(stopping, reporting);
    EXPECT_EQ(Sub(0).GetRefCount(), 1);
}

// A Stop inside a report returns without waiting for the sub-sessions' Stop, which runs on
// another thread; releasing the session afterwards waits for it.
TEST_F(CaptureSessionThreadTest, AStopInsideAReportLeavesTheSubSessionsToAThreadOfTheirOwn)
{
    RecordingObserver observer;
    auto session = Make(2);
    StartAll(*session, &observer);
    observer.action = [&](const Report&) { session->Stop(); };
    Latch mayStop;
    std::mutex journalMutex;
    std::vector<std::string> journal;  // guarded by journalMutex
    auto note = [&](std::string text) {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(std::move(text));
    };
    std::thread::id reporting;
    std::atomic<bool> stoppedOnTheReportingThread{false};
    for (size_t i = 0; i < 2; ++i) {
        Sub(i).onStop = [&, i] {
            if (std::this_thread::get_id() == reporting) {
                stoppedOnTheReportingThread = true;
            } else {
                mayStop.Wait();
            }
            note("stop " + std::to_string(i));
        };
    }
    std::thread backEnd([&] {
        reporting = std::this_thread::get_id();
        Sub(1).ReportError(ICaptureSessionObserver::ERROR_DEVICE_LOST);
        note("report over");
    });
    backEnd.join();
    mayStop.Open();
    session.reset();
    note("released");
    EXPECT_FALSE(stoppedOnTheReportingThread.load());
    EXPECT_EQ(journal, (std::vector<std::string>{"report over", "stop 0", "stop 1", "released"}));
}

// Two Stops at once (the host's, and an observer's on a back-end thread) while the start
// thread is still inside the first sub-session's Start: whichever of them does not join the
// start thread must still wait for it. Otherwise it stops both sub-sessions at once, the
// second is started after it was stopped and keeps running after both Stops returned.
TEST_F(CaptureSessionThreadTest, TwoStopsAtOnceBothWaitForTheStartThread)
{
    constexpr int kRounds = 5;
    // How long the start thread stays inside Start once both Stops are under way. A correct
    // session stops nothing meanwhile, however long it is; only a faulty one is caught, as
    // soon as its Stop reaches a sub-session, and most rounds catch it.
    constexpr int kYields = 20000;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        factory->made.clear();
        auto session = Make(2);
        std::mutex callsMutex;
        std::vector<std::string> calls;  // guarded by callsMutex
        auto note = [&](std::string call) {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.push_back(std::move(call));
        };
        std::atomic<bool> inFirstStart{false}, stoppedTooEarly{false};
        Latch startEntered;
        Countdown bothStopping(2);
        Sub(0).onStart = [&] {
            note("start 0");
            inFirstStart = true;
            startEntered.Open();
            bothStopping.Wait();
            for (int i = 0; i < kYields && !stoppedTooEarly; ++i) std::this_thread::yield();
            inFirstStart = false;
        };
        Sub(1).onStart = [&] { note("start 1"); };
        for (size_t i = 0; i < 2; ++i) {
            Sub(i).onStop = [&, i] {
                if (inFirstStart) stoppedTooEarly = true;
                note("stop " + std::to_string(i));
            };
        }
        session->Start(nullptr);
        startEntered.Wait();
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 2; ++i) {
            stoppers.emplace_back([&] {
                bothStopping.Arrive();
                session->Stop();
            });
        }
        for (auto& thread : stoppers) thread.join();
        EXPECT_FALSE(stoppedTooEarly.load());
        EXPECT_EQ(calls, (std::vector<std::string>{"start 0", "start 1", "stop 0", "stop 1"}));
    }
}

TEST_F(CaptureSessionThreadTest, TheLastReferenceGoingOnTheStartThread)
{
    RecordingObserver observer;
    auto session = Make(2);
    Latch startThreadEnded;
    // The first sub-session reports an error from inside its Start, on the start thread (a
    // started report would not be passed on while the second is awaited), and the
    // observer drops the only reference there; the start thread must still launch the
    // second, then the session goes on that thread, which cannot wait for itself.
    observer.action = [&](const Report&) { session.reset(); };
    Sub(0).onStart = [&] { Sub(0).ReportError(ICaptureSessionObserver::ERROR_DEVICE_BUSY); };
    std::atomic<int> stops{0}, left{0};
    for (size_t i = 0; i < 2; ++i) {
        ON_CALL(Sub(i), Stop()).WillByDefault([&] { ++stops; });
        Sub(i).onUnsubscribe = [&](ICaptureSessionObserver*) { ++left; };
    }
    EXPECT_CALL(Sub(1), Start(::testing::_)).WillOnce([&](ICaptureSessionObserver* composite) {
        Sub(1).Subscribe(composite);
        OpenWhenThisThreadEnds(startThreadEnded);
    });
    ICaptureSession* raw = session.get();
    raw->Start(&observer);
    startThreadEnded.Wait();  // the session is gone and so is its thread
    EXPECT_EQ(stops.load(), 2);
    EXPECT_EQ(left.load(), 2);
    EXPECT_EQ(observer.Kinds(), (std::vector<Report::Kind>{Report::Error}));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Sub(i).GetRefCount(), 1);
}

}  // namespace
}  // namespace Quolin::Grabix::Test
