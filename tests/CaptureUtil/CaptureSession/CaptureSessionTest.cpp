// The composite capture session against a back end faked with GoogleMock.

#include "CaptureUtil/CaptureSession/CaptureSession.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/media/ImplNames.h"
#include "tests/CaptureUtil/CaptureSession/CaptureSessionFakes.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix::Test {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Return;
using Kinds = std::vector<Report::Kind>;

// These tests build a composite with Make, wait in StartAll until each fake's Start has run, then
// drive it with Sub(i).ReportStarted, ReportError or ReportStopped. A fake notifies on the calling
// thread, so whatever the composite passes on is already recorded when that call returns. Sub(i)
// counts in the order the factory made the sessions, which is name order and not the order given
// to Make.
class CaptureSessionTest : public CompositeSessionTest {
protected:
    RecordingObserver observer;
};

TEST_F(CaptureSessionTest, GroupsTheUnitsByImplementationInNameOrder)
{
    // Make names devices by position: "b" gets device0, "a" gets device1 and the second "b" gets
    // device2. Units of one implementation therefore share a session and keep their relative
    // order.
    auto session = Make({"b", "a", "b"});
    ASSERT_EQ(factory->requests.size(), 2u);
    EXPECT_EQ(factory->requests[0].implName, "a");
    EXPECT_EQ(factory->requests[0].deviceIds, (std::vector<std::string>{"device1"}));
    EXPECT_EQ(factory->requests[1].implName, "b");
    EXPECT_EQ(factory->requests[1].deviceIds, (std::vector<std::string>{"device0", "device2"}));
    for (const auto& request : factory->requests) {
        EXPECT_EQ(request.effectFactory, effects.get());
        // Make passes a chronometer and RGB24, so an absent chronometer and NONE show that the
        // composite keeps both back from its sub-sessions, while the effect factory is handed on.
        EXPECT_FALSE(request.hasChronometer);
        EXPECT_EQ(request.pixFmt, Proc::PixFmt::NONE);
    }
    EXPECT_EQ(session->GetImplName(), Proc::ImplNames::QUOLIN);
    // The local handle is the sole owner. A reference left over from construction would keep the
    // session from being destroyed on reset.
    EXPECT_EQ(session->GetRefCount(), 1);
}

TEST_F(CaptureSessionTest, NamesThatArePrefixesComeFirst)
{
    // Names compare by character code: 'B' is 0x42 and 'a' is 0x61, so the capital comes first,
    // and "a" precedes "ab" as its prefix. The returned session is dropped at once; the requests
    // stay in the factory.
    Make({"ab", "a", "b", "B"});
    std::vector<std::string> names;
    for (const auto& request : factory->requests) names.push_back(request.implName);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST_F(CaptureSessionTest, StartsStopsAndListsTheSubSessionsInOrder)
{
    auto session = Make({"b", "a"});
    // Sub(0) is "a" although Make was given "b" first, because the groups are made in name order.
    FakeSubSession &a = Sub(0), &b = Sub(1);
    const boost::intrusive_ptr<Core::IRefCountable> itemA1(new FakeItem), itemA2(new FakeItem), itemB(new FakeItem);
    ON_CALL(a, GetItems()).WillByDefault(Return(Items{itemA1, itemA2}));
    ON_CALL(b, GetItems()).WillByDefault(Return(Items{itemB}));
    {
        InSequence order;
        // The composite subscribes itself to its sub-sessions, not the caller's observer. No
        // action is given here, so the fake's default Start still runs; StartAll relies on that to
        // count arrivals.
        EXPECT_CALL(a, Start(dynamic_cast<ICaptureSessionObserver*>(session.get())));
        EXPECT_CALL(b, Start(dynamic_cast<ICaptureSessionObserver*>(session.get())));
        EXPECT_CALL(a, Stop());
        EXPECT_CALL(b, Stop());
    }
    StartAll(*session, &observer);
    EXPECT_EQ(session->GetItems(), (Items{itemA1, itemA2, itemB}));
    session->Stop();
    EXPECT_TRUE(session->GetItems().empty());

    // Stopped and released from the session's list: a further Start starts nothing.
    ::testing::Mock::VerifyAndClearExpectations(&a);
    // Clearing removed the expectations on a, and a NiceMock would then accept a stray Start
    // silently, so the ban has to be explicit. The expectations on b remain and are used up, so
    // another Start there fails as well.
    EXPECT_CALL(a, Start(_)).Times(0);
    session->Start(nullptr);
    session->Stop();
    EXPECT_TRUE(observer.Reports().empty());
}

TEST_F(CaptureSessionTest, WithoutUnitsStartOnlySubscribes)
{
    auto session = Make({});
    // Set after Make, so it covers Start and Stop only: neither may ask the factory for a session.
    EXPECT_CALL(*factory, CreateSession(_, _)).Times(0);
    session->Start(&observer);
    session->Stop();
    EXPECT_TRUE(session->GetItems().empty());
    EXPECT_TRUE(observer.Reports().empty());
}

// The providers handed out once the start is complete.
TEST_F(CaptureSessionTest, MergesTheProvidersOfTheSubSessions)
{
    const AudioProvider audio1(new FakeProvider<Proc::IStreamAudio>), audio2(new FakeProvider<Proc::IStreamAudio>);
    const VideoProvider video1(new FakeProvider<Proc::IStreamVideo>), video2(new FakeProvider<Proc::IStreamVideo>);
    struct Started {
        // Index into factory->made of the sub-session that reports.
        size_t sub;
        AudioProvider audio;
        VideoProvider video;
    };
    const struct {
        const char* what;
        std::vector<std::string> implNames;
        std::vector<Started> reports;
        AudioProvider audio;
        VideoProvider video;  // null with histogram: the drawn provider
        // The composite makes the drawn provider itself, so a case has no pointer to compare with.
        // It is recognised by IsSynthetic, which is false for every FakeProvider.
        bool histogram;
        bool reportedAfterStop;
    } cases[] = {
        {"a lone audio-only session gets the drawn video", {"a"}, {{0, audio1, nullptr}}, audio1, nullptr, true, false},
        {"a lone session without providers also gets it", {"a"}, {{0, nullptr, nullptr}}, nullptr, nullptr, true, false},
        {"a lone session's own video is kept", {"a"}, {{0, audio1, video1}}, audio1, video1, false, false},
        {"two audio-only sessions give no video", {"a", "b"}, {{0, audio1, nullptr}, {1, nullptr, nullptr}}, audio1,
         nullptr, false, false},
        {"a null provider never replaces one", {"a", "b"}, {{0, audio1, video1}, {1, nullptr, nullptr}}, audio1,
         video1, false, false},
        {"a later provider replaces an earlier one", {"a", "b"}, {{0, audio1, nullptr}, {1, audio2, video2}}, audio2,
         video2, false, false},
        // Stop does not wait for a started report: it may still come from the back end.
        {"a lone audio-only session reporting after Stop still gets the drawn video", {"a"}, {{0, audio1, nullptr}},
         audio1, nullptr, true, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // The factory is shared by all cases and Sub indexes its whole list. Without the clear,
        // Sub(0) would still be the first case's session.
        factory->made.clear();
        RecordingObserver recorder;
        auto session = Make(entry.implNames);
        StartAll(*session, &recorder);
        // Stop empties the composite's list of sub-sessions, so the choice of the drawn video
        // cannot rest on how many are still in that list when the report comes.
        if (entry.reportedAfterStop) session->Stop();
        for (const auto& report : entry.reports) Sub(report.sub).ReportStarted(report.audio, report.video);
        const auto reports = recorder.Reports();
        // One merged report is expected however many sub-sessions reported.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, Report::Started);
        EXPECT_EQ(reports[0].session, dynamic_cast<const ICaptureSessionObservable*>(session.get()));
        EXPECT_EQ(reports[0].audio, entry.audio);
        if (entry.histogram) {
            ASSERT_NE(reports[0].video, nullptr);
            EXPECT_TRUE(reports[0].video->IsSynthetic());
        } else {
            EXPECT_EQ(reports[0].video, entry.video);
        }
        session->Stop();
    }
}

TEST_F(CaptureSessionTest, AnErrorEndsTheWaitForTheOtherStartedReports)
{
    auto session = Make({"a", "b"});
    StartAll(*session, &observer);
    // The error takes "a" out of the awaited names, so the report from "b" alone completes the
    // start. The error is passed on with the sub-session as its source, whereas the started report
    // names the composite.
    Sub(0).ReportError(ICaptureSessionObserver::ERROR_DEVICE_LOST);
    Sub(1).ReportStarted();
    const auto reports = observer.Reports();
    ASSERT_EQ(observer.Kinds(), (Kinds{Report::Error, Report::Started}));
    EXPECT_EQ(reports[0].session, &Sub(0));
    EXPECT_EQ(reports[0].error, ICaptureSessionObserver::ERROR_DEVICE_LOST);
    EXPECT_EQ(reports[1].session, dynamic_cast<const ICaptureSessionObservable*>(session.get()));
    session->Stop();
}

TEST_F(CaptureSessionTest, ASubSessionStoppingBeforeTheNextIsLaunchedEndsTheSessionEarly)
{
    auto session = Make({"a", "b"});
    Latch bStarted;
    // This runs on the start thread inside a's Start. Only "a" has been launched by then, so its
    // stop leaves no launched name running and the composite reports Stopped. "b" is launched
    // afterwards all the same.
    Sub(0).onStart = [&] { Sub(0).ReportStopped(); };
    Sub(1).onStart = [&] { bStarted.Open(); };
    session->Start(&observer);
    bStarted.Wait();
    EXPECT_EQ(observer.Kinds(), (Kinds{Report::Stopped}));
    session->Stop();
}

TEST_F(CaptureSessionTest, SubSessionsOfOneNameCountOnceAndRepeatedReportsRepeat)
{
    // Two sessions are still made, one each for "x" and "y", but both answer "same". The composite
    // tracks starts and stops by that answer, so it waits for a single entry.
    factory->sessionNames = {{"x", "same"}, {"y", "same"}};
    auto session = Make({"x", "y"});
    StartAll(*session, &observer);
    Sub(0).ReportStarted();  // the only awaited name: the start is complete
    Sub(1).ReportStarted();  // started again after the set emptied
    Sub(0).ReportStopped();  // every launched name has stopped
    Sub(1).ReportStopped();  // and again
    EXPECT_EQ(observer.Kinds(), (Kinds{Report::Started, Report::Started, Report::Stopped, Report::Stopped}));
    // Two sub-sessions: no drawn video.
    EXPECT_EQ(observer.Reports()[0].video, nullptr);
    session->Stop();
}

TEST_F(CaptureSessionTest, ReportsDuringAndAfterStopCompleteTheStop)
{
    auto session = Make({"a", "b"});
    StartAll(*session, &observer);
    Sub(0).onStop = [&] { Sub(0).ReportStopped(); };  // stops at once, inside Stop
    session->Stop();
    // "b" has not reported yet, so the stop is incomplete even though Stop has returned.
    EXPECT_TRUE(observer.Reports().empty());
    Sub(1).ReportStopped();  // later, from the back end's own thread
    EXPECT_EQ(observer.Kinds(), (Kinds{Report::Stopped}));
    EXPECT_EQ(observer.Reports()[0].session, dynamic_cast<const ICaptureSessionObservable*>(session.get()));
}

TEST_F(CaptureSessionTest, LogsTheLifecycleAtLevel30)
{
    Quolin::Test::LogCapture log(30);
    auto session = Make({"a", "b"});
    StartAll(*session, &observer);
    Sub(0).ReportStarted();
    Sub(1).ReportStarted();
    Sub(1).ReportStopped();
    Sub(0).ReportStopped();
    session->Stop();
    std::vector<std::string> texts;
    for (const auto& line : log.Lines()) {
        // Lines logged from other source files are skipped, so only the composite's own messages
        // are compared.
        if (line.file.find("CaptureUtil/CaptureSession/CaptureSession") == std::string::npos) continue;
        EXPECT_EQ(line.severity, google::GLOG_INFO);
        texts.push_back(line.text);
    }
    // The lines follow the order of the reports, here "b" before "a" on stopping. The final Stop
    // adds none.
    EXPECT_EQ(texts, (std::vector<std::string>{"a started", "b started", "All sessions started", "b stopped",
                                               "a stopped", "All sessions stopped"}));
}

TEST_F(CaptureSessionTest, NothingIsLoggedBelowLevel30)
{
    // 29 is the highest level below 30, which pins the threshold exactly.
    Quolin::Test::LogCapture log(29);
    auto session = Make({"a"});
    StartAll(*session, &observer);
    Sub(0).ReportStarted();
    Sub(0).ReportStopped();
    session->Stop();
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CaptureSessionTest, AMissingSubSessionFailsTheConstructionNamingTheImplementation)
{
    factory->nullFor = "b";
    try {
        Make({"a", "b", "c"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"b\""));
    }
    // The session made for "a" was released again, and never started.
    ASSERT_EQ(factory->made.size(), 1u);
    // The remaining reference is the one in factory->made.
    EXPECT_EQ(factory->made[0]->GetRefCount(), 1);
    // The fake records a request before it answers null, so "a" and "b" are counted and "c" was
    // never asked for.
    EXPECT_EQ(factory->requests.size(), 2u);
}

TEST_F(CaptureSessionTest, StopOnTheStartThreadFailsAndChangesNothing)
{
    auto session = Make({"a"});
    std::error_code failure;
    observer.action = [&](const Report&) {
        try {
            session->Stop();
        } catch (const std::system_error& error) {
            failure = error.code();
        }
    };
    Latch reported;
    Sub(0).onStart = [&] {
        Sub(0).ReportStarted();  // from inside Start: on the start thread
        reported.Open();
    };
    // The failed Stop inside the report must throw before it tells the sub-session anything;
    // otherwise this count would be two.
    EXPECT_CALL(Sub(0), Stop()).Times(1);  // by the test's own Stop only
    session->Start(&observer);
    reported.Wait();
    // A thread cannot join itself, and std::thread::join reports the attempt with this code. The
    // latch opens only after the report has returned, so failure is already written here.
    EXPECT_EQ(failure, std::errc::resource_deadlock_would_occur);
    // The action refers to locals of this test, while the observer belongs to the fixture and
    // outlives them.
    observer.action = nullptr;
    session->Stop();
}

TEST_F(CaptureSessionTest, StartingAgainWaitsForThePreviousStartThread)
{
    auto session = Make({"a"});
    EXPECT_CALL(Sub(0), Start(_)).Times(2);
    session->Start(&observer);
    session->Start(&observer);  // same observer: subscribed once
    session->Stop();
    // The fake's Start has subscribed the composite twice by now. A double delivery would show as
    // two Started reports, because repeated reports are passed on.
    Sub(0).ReportStarted();
    EXPECT_EQ(observer.Kinds(), (Kinds{Report::Started}));
}

TEST_F(CaptureSessionTest, ASubSessionThatThrowsFromStartIsReportedAsItsError)
{
    Quolin::Test::LogCapture log(0);
    auto session = Make({"a", "b"});
    Latch bStarted;
    // Throwing replaces the default action, so this fake neither subscribes the composite nor
    // reports. The error the observer sees is made by the composite, which must catch on its start
    // thread: an exception leaving a thread ends the program.
    EXPECT_CALL(Sub(0), Start(_)).WillOnce(::testing::Throw(std::runtime_error("device busy")));
    Sub(1).onStart = [&] { bStarted.Open(); };
    session->Start(&observer);
    bStarted.Wait();
    session->Stop();
    const auto reports = observer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, Report::Error);
    EXPECT_EQ(reports[0].session, &Sub(0));
    EXPECT_EQ(reports[0].error, ICaptureSessionObserver::ERROR_UNKNOWN);
    EXPECT_EQ(log.Count("a failed to start: device busy"), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 1);
}

// A sub-session whose Stop throws leaves no other running: every one is still told to stop,
// in order, and the first failure reaches the caller.
TEST_F(CaptureSessionTest, ASubSessionThatThrowsFromStopDoesNotKeepTheOthersRunning)
{
    // The failure is tried in the first, middle and last position, so both the sub-sessions before
    // it and those after it are covered.
    for (size_t failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE("failing sub-session " + std::to_string(failing));
        factory->made.clear();
        auto session = Make({"a", "b", "c"});
        StartAll(*session, &observer);
        {
            InSequence order;
            for (size_t i = 0; i < 3; ++i) {
                if (i == failing) {
                    EXPECT_CALL(Sub(i), Stop()).WillOnce(::testing::Throw(std::runtime_error("device gone")));
                } else {
                    EXPECT_CALL(Sub(i), Stop());
                }
            }
        }
        EXPECT_THROW(session->Stop(), std::runtime_error);
        session.reset();  // stops nothing a second time
        // Checked inside the loop, so that a missed or repeated Stop is reported under this
        // round's trace.
        for (size_t i = 0; i < 3; ++i) ::testing::Mock::VerifyAndClearExpectations(&Sub(i));
    }
}

TEST_F(CaptureSessionTest, DestructionStopsLeavesAndReleasesEverySubSession)
{
    auto session = Make({"a", "b"});
    StartAll(*session, &observer);
    std::vector<ICaptureSessionObserver*> left;
    for (const auto& sub : factory->made) {
        EXPECT_CALL(*sub, Stop()).Times(1);
        sub->onUnsubscribe = [&](ICaptureSessionObserver* who) { left.push_back(who); };
    }
    // Taken while the session is alive, since the cast needs the object. After the reset the
    // pointer is only compared, not followed.
    auto* asObserver = dynamic_cast<ICaptureSessionObserver*>(session.get());
    // No Stop was called before, so the one Stop expected of each fake has to come from the
    // destructor.
    session.reset();
    EXPECT_EQ(left, (std::vector<ICaptureSessionObserver*>{asObserver, asObserver}));
    for (const auto& sub : factory->made) EXPECT_EQ(sub->GetRefCount(), 1);
    // The back end kept its sessions: their late reports reach nobody (ASan checks).
    Sub(0).ReportStarted();
    Sub(1).ReportStopped();
    EXPECT_TRUE(observer.Reports().empty());
}

}  // namespace
}  // namespace Quolin::Grabix::Test
