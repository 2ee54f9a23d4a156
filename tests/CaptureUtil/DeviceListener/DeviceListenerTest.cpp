/*
 * Drives the device listener through a platform listener that the test signals by hand, and checks
 * what its observers are told. Signals are folded: a timer in the creating thread's Qt event loop
 * ticks at a fixed interval, and at a tick after one or more signals the observers get a single
 * call with an empty id. The tests therefore raise signals, spin the loop until a count is
 * reached, then often spin three more ticks to show that nothing extra follows. The last tests put
 * the real platform listener and a sound server underneath, where endpoint ids are still visible
 * below the folding.
 */
#include "CaptureUtil/DeviceListener/DeviceListener.h"

#include <atomic>
#include <thread>

#include <QMetaObject>
#include <gtest/gtest.h>

#include "CaptureUtil/DeviceListener/DeviceListenerImpl.h"
#include "CaptureUtil/DeviceListener/Implementation/win/BroadcastDeviceInterface.h"
#include "CaptureUtil/DeviceListener/Implementation/win/NotificationClient.h"
#include "platform/win/Version.h"
#include "tests/CaptureUtil/DeviceListener/DeviceListenerTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using namespace std::chrono_literals;
using Quolin::Test::SpinFor;
using Quolin::Test::SpinUntil;
using Test::EnumeratorTap;
using Test::ManualListener;
using Test::Recorder;
using Util::FakeWindow;

// Taken from the implementation's own interval, so the waits built on it follow a change there;
// the 2s limits below do not.
constexpr auto TICK = std::chrono::milliseconds(DeviceListenerImpl::INTERVAL_MS);
// Long enough for three ticks: what has not come by then is not coming.
constexpr auto THREE_TICKS = 3 * TICK + 50ms;

class DeviceListenerTest : public Quolin::Test::QuietDevicesTest {
protected:
    // A DeviceListener over a hand-driven platform listener, which it holds alone.
    boost::intrusive_ptr<IDeviceListener> MakeListener(ManualListener*& platform,
                                                       std::atomic<QThread*>* destroyedOn = nullptr)
    {
        // The pointer handed out is only borrowed: the DeviceListener owns the object, so platform
        // dangles once that listener is destroyed. Raise may be called only while the listener
        // lives.
        platform = new ManualListener(destroyedOn);
        return boost::intrusive_ptr<IDeviceListener>(new DeviceListener(boost::intrusive_ptr<IDeviceListener>(platform)));
    }
};

TEST_F(DeviceListenerTest, SignalsBetweenTwoTicksGiveOneEmptyNotification)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder recorder;
    listener->Subscribe(&recorder);
    // Nothing runs the event loop meanwhile, so all five fall between the same two ticks.
    platform->Raise("{0.0.1.00000000}.{endpoint}");
    // Five raises in all, the first with an id and four without.
    for (int i = 0; i < 4; ++i) platform->Raise();
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() >= 1; }, 2s));
    SpinFor(THREE_TICKS);
    // Comparing the whole vector checks number and content at once: one entry, and an empty one
    // although the first signal carried an id.
    EXPECT_EQ(recorder.Ids(), std::vector<std::string>{""});
    listener->Unsubscribe(&recorder);
}

TEST_F(DeviceListenerTest, WithoutSignalsTheTimerTicksAndNobodyIsTold)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder recorder;
    listener->Subscribe(&recorder);
    // The loop runs here, so the timer does fire; one that notified without looking for a signal
    // would leave about three entries.
    SpinFor(THREE_TICKS);
    EXPECT_EQ(recorder.Count(), 0u);
    listener->Unsubscribe(&recorder);
}

TEST_F(DeviceListenerTest, ASignalDuringANotificationGivesExactlyOneMoreAtALaterTick)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder recorder;
    std::vector<std::chrono::steady_clock::time_point> times;
    // The action runs inside the notification, so both raises arrive while the first delivery is
    // still under way. They are made on the first call only, since raising on each one would keep
    // the notifications coming without end.
    recorder.action = [&](const std::string&) {
        times.push_back(std::chrono::steady_clock::now());
        if (times.size() == 1) {
            platform->Raise();
            platform->Raise();
        }
    };
    listener->Subscribe(&recorder);
    platform->Raise();
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() >= 2; }, 2s));
    SpinFor(THREE_TICKS);
    // The two raises inside the first call fold like any others: 1 + 1 = 2 calls, not 3.
    EXPECT_EQ(recorder.Count(), 2u);
    // The second came at a tick of its own; timers may fire a little early, never a tick early.
    EXPECT_GE(times[1] - times[0], TICK / 2);
    listener->Unsubscribe(&recorder);
}

TEST_F(DeviceListenerTest, WithoutARunningEventLoopNothingIsDeliveredAndTheSignalWaits)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder recorder;
    listener->Subscribe(&recorder);
    platform->Raise();
    // Two intervals pass without the loop: no delivery can happen on another thread.
    std::this_thread::sleep_for(2 * TICK + 50ms);
    EXPECT_EQ(recorder.Count(), 0u);
    // Now the loop runs, and the signal raised before the sleep arrives: it was kept while the
    // timer could not fire, not dropped.
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() == 1; }, 2s));
    listener->Unsubscribe(&recorder);
}

TEST_F(DeviceListenerTest, SubscriptionsAreForwardedAndAnObserverSubscribedTwiceIsToldOnce)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder twice, leaving;
    listener->Subscribe(&twice);
    listener->Subscribe(&twice);
    listener->Subscribe(&leaving);
    // Taken off before any signal is raised, so a count of 0 below shows that Unsubscribe reaches
    // the platform listener too.
    listener->Unsubscribe(&leaving);
    platform->Raise();
    ASSERT_TRUE(SpinUntil([&] { return twice.Count() >= 1; }, 2s));
    SpinFor(THREE_TICKS);
    EXPECT_EQ(twice.Count(), 1u);
    EXPECT_EQ(leaving.Count(), 0u);
    // A single Unsubscribe undoes both subscriptions: the signal raised next must leave the count
    // at 1.
    listener->Unsubscribe(&twice);
    platform->Raise();
    SpinFor(THREE_TICKS);
    EXPECT_EQ(twice.Count(), 1u);
}

TEST_F(DeviceListenerTest, TwoListenersWorkIndependently)
{
    ManualListener *firstPlatform, *secondPlatform;
    auto first = MakeListener(firstPlatform);
    auto second = MakeListener(secondPlatform);
    Recorder firstRecorder, secondRecorder;
    first->Subscribe(&firstRecorder);
    second->Subscribe(&secondRecorder);
    firstPlatform->Raise();
    ASSERT_TRUE(SpinUntil([&] { return firstRecorder.Count() == 1; }, 2s));
    SpinFor(THREE_TICKS);
    // The ticks just spun ran the second listener's timer as well, so a 0 here means the signal
    // stayed with the first pair.
    EXPECT_EQ(secondRecorder.Count(), 0u);
    secondPlatform->Raise();
    ASSERT_TRUE(SpinUntil([&] { return secondRecorder.Count() == 1; }, 2s));
    EXPECT_EQ(firstRecorder.Count(), 1u);
    first->Unsubscribe(&firstRecorder);
    second->Unsubscribe(&secondRecorder);
}

TEST_F(DeviceListenerTest, AnObserverMayDropTheListenerInsideItsNotification)
{
    std::atomic<QThread*> destroyedOn{nullptr};
    ManualListener* platform;
    auto listener = MakeListener(platform, &destroyedOn);
    Recorder recorder;
    // Drops the test's reference while the delivery is still on the call stack, so the tear-down
    // has to cope with a notification that has yet to return.
    recorder.action = [&](const std::string&) { listener.reset(); };
    listener->Subscribe(&recorder);
    platform->Raise();
    // The listener pointer is null as soon as it is reset, so only the platform listener's own
    // destruction shows that the whole chain has gone. For the same reason there is no Unsubscribe
    // at the end.
    ASSERT_TRUE(SpinUntil([&] { return destroyedOn.load() != nullptr; }, 2s));
    EXPECT_EQ(recorder.Count(), 1u);
}

TEST_F(DeviceListenerTest, DroppedOnAnotherThreadItGoesOnTheCreatingThread)
{
    std::atomic<QThread*> destroyedOn{nullptr};
    ManualListener* platform;
    auto listener = MakeListener(platform, &destroyedOn);
    // The join completes the reset before the next check, so the null there is no matter of
    // timing: destruction is put off until the creating thread runs its event loop.
    std::thread([&] { listener.reset(); }).join();
    EXPECT_EQ(destroyedOn.load(), nullptr);
    ASSERT_TRUE(SpinUntil([&] { return destroyedOn.load() != nullptr; }, 2s));
    EXPECT_EQ(destroyedOn.load(), QThread::currentThread());
}

TEST_F(DeviceListenerTest, SignalsFromManyThreadsAreFoldedAndNoneIsLost)
{
    ManualListener* platform;
    auto listener = MakeListener(platform);
    Recorder recorder;
    listener->Subscribe(&recorder);
    std::atomic<int> running{4};
    std::vector<std::thread> signalers;
    for (int t = 0; t < 4; ++t) {
        signalers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) platform->Raise("endpoint");
            --running;
        });
    }
    // Spinning instead of joining at once keeps the event loop turning, so that ticks fall between
    // the 4 * 2000 = 8000 signals.
    ASSERT_TRUE(SpinUntil([&] { return running == 0; }, 30s));
    for (auto& signaler : signalers) signaler.join();
    // The last signal reaches the observers at a tick after it came in.
    const size_t told = recorder.Count();
    // Either another notification follows the count just taken, or one had already come. The last
    // signal may have been delivered before told was read; then nothing more is due and the wait
    // runs its full 2s. With told at 0 a notification must still arrive.
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() > told; }, 2s) || told >= 1);
    const size_t settled = recorder.Count();
    SpinFor(THREE_TICKS);
    EXPECT_EQ(recorder.Count(), settled) << "a notification without a signal";
    // All of them are empty, although each signal carried the id "endpoint".
    EXPECT_EQ(recorder.Count(""), settled);
    listener->Unsubscribe(&recorder);
}

TEST_F(DeviceListenerTest, ChoosesThePlatformListenerByVersion)
{
    Quolin::Test::LogCapture quiet;  // the enumerator's absence is logged; not the point here
    const Win::ReportedVersion previous = Win::GetReportedVersion();
    const struct {
        DWORD major, minor;
        // The boundary is 6.0: 5.1 and 5.2 expect the window listener alone, 6.0 and later the
        // notification client.
        bool notificationClient;
    } cases[] = {{5, 1, false}, {5, 2, false}, {6, 0, true}, {6, 1, true}, {10, 0, true}};
    for (const auto& test : cases) {
        Win::SetReportedVersion({test.major, test.minor});
        auto listener = CreatePlatformDeviceListener();
        ASSERT_TRUE(listener);
        EXPECT_EQ(listener->GetRefCount(), 1);
        // Holds in every case, because the notification client is itself a
        // BroadcastDeviceInterface; only the next cast tells the two apart.
        EXPECT_NE(dynamic_cast<BroadcastDeviceInterface*>(listener.get()), nullptr);
        EXPECT_EQ(dynamic_cast<NotificationClient*>(listener.get()) != nullptr, test.notificationClient)
            << test.major << "." << test.minor;
    }
    Win::SetReportedVersion(previous);
}

TEST_F(DeviceListenerTest, EachCreatedListenerIsNewAndHeldOnce)
{
    Quolin::Test::LogCapture quiet;
    auto first = CreateDeviceListener();
    auto second = CreateDeviceListener();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // The caller holds the only reference; a leftover one would keep the listener alive after its
    // last user has let go.
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_NE(dynamic_cast<DeviceListener*>(first.get()), nullptr);
    // Each made its own platform listener; without an audio server each logged its absence.
    EXPECT_EQ(quiet.Count(NotificationClient::NO_AUDIO_SERVICE), 2);
}

TEST_F(DeviceListenerTest, TheImplementationAnswersQtMetacastByItsNames)
{
    boost::intrusive_ptr<DeviceListenerImpl> impl(new DeviceListenerImpl(new ManualListener()));
    EXPECT_EQ(impl->qt_metacast("Quolin::Grabix::DeviceListenerImpl"), static_cast<void*>(impl.get()));
    // The result is a void pointer that the caller casts straight back to the named type, so it
    // must be the address of that base part, which need not be the address of the whole object.
    EXPECT_EQ(impl->qt_metacast("IDeviceListener"), static_cast<void*>(static_cast<IDeviceListener*>(impl.get())));
    EXPECT_EQ(impl->qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(impl.get())));
    // Names of classes that are not bases give null, and so does the outer DeviceListener, which
    // is a separate class.
    EXPECT_EQ(impl->qt_metacast("IDeviceListenerObserver"), nullptr);
    EXPECT_EQ(impl->qt_metacast("Quolin::Grabix::DeviceListener"), nullptr);
    const QMetaObject* meta = impl->metaObject();
    EXPECT_STREQ(meta->className(), "Quolin::Grabix::DeviceListenerImpl");
    EXPECT_EQ(meta->superClass(), &QObject::staticMetaObject);
    // Equal counts mean that the class adds no signals, slots, invokable methods or properties to
    // those of QObject.
    EXPECT_EQ(meta->methodCount(), QObject::staticMetaObject.methodCount());
    EXPECT_EQ(meta->propertyCount(), QObject::staticMetaObject.propertyCount());
}

// The whole chain on a real audio server: one endpoint change, many platform signals, one
// notification.
TEST_F(DeviceListenerTest, ANullSinkIsReportedByNameBelowAndFoldedIntoOneNotificationAbove)
{
    Quolin::Test::PulseServer server;
    ASSERT_TRUE(server.Start());
    Recorder callbacks;
    // Must be in place before the client is created, because the client asks for its enumerator at
    // creation.
    Quolin::Test::ClassScope tap(CLSID_MMDeviceEnumerator, [&](REFIID riid, void** ppv) {
        return EnumeratorTap::Create(&callbacks, riid, ppv);
    });
    auto client = NotificationClient::Create();
    Recorder named;
    client->Subscribe(&named);
    // The client is shared, not moved in, so the test can watch the named signals below the
    // folding and the empty ones above it.
    auto listener = boost::intrusive_ptr<IDeviceListener>(new DeviceListener(client));
    Recorder folded;
    listener->Subscribe(&folded);

    const int module = server.LoadNullSink("folded_sink");
    ASSERT_GE(module, 0);
    // The event loop stays idle until both endpoints have been announced, so that every
    // signal of the change falls before the same tick.
    ASSERT_TRUE(callbacks.WaitForId("added:folded_sink"));
    ASSERT_TRUE(callbacks.WaitForId("added:folded_sink.monitor"));
    // Lower bounds only: how many signals one change causes is left open, and the folded result
    // must not depend on it.
    EXPECT_GE(named.Count("folded_sink"), 1u);
    EXPECT_GE(named.Count("folded_sink.monitor"), 1u);
    EXPECT_GE(named.Count(), 2u);
    ASSERT_TRUE(SpinUntil([&] { return folded.Count() >= 1; }, 2s));
    SpinFor(THREE_TICKS);
    EXPECT_EQ(folded.Ids(), std::vector<std::string>{""});

    ASSERT_TRUE(server.UnloadModule(module));
    // As with the arrival, both removals are awaited before the loop is spun, so they fold into
    // one notification, the second in all.
    ASSERT_TRUE(callbacks.WaitForId("removed:folded_sink"));
    ASSERT_TRUE(callbacks.WaitForId("removed:folded_sink.monitor"));
    ASSERT_TRUE(SpinUntil([&] { return folded.Count() >= 2; }, 2s));
    SpinFor(THREE_TICKS);
    EXPECT_EQ(folded.Count(), 2u);
    listener->Unsubscribe(&folded);
    client->Unsubscribe(&named);
}

// Tear-down while the audio server keeps reporting: a callback under way when a listener goes
// must be over before the listener's parts are, which ThreadSanitizer and AddressSanitizer check.
TEST_F(DeviceListenerTest, TearingDownWhileEndpointsKeepChangingIsSafe)
{
    Quolin::Test::PulseServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_GE(server.LoadNullSink("busy"), 0);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // The volume alternates between 20% and 30%, as i % 2 * 10 is 0 or 10, so each command
        // differs from the one before.
        for (int i = 0; !stop; ++i) server.Pactl("set-sink-volume busy " + std::to_string(20 + i % 2 * 10) + "%");
    });
    Recorder witness;  // outlives every client it watches
    for (int round = 0; round < 8; ++round) {
        auto platform = NotificationClient::Create();
        platform->Subscribe(&witness);
        const size_t seen = witness.Count();
        auto listener = boost::intrusive_ptr<IDeviceListener>(new DeviceListener(std::move(platform)));
        // More entries than were seen at the start of the round mean that changes are reaching
        // this round's client, so the reset below happens amid live callbacks.
        ASSERT_TRUE(witness.WaitUntil([&](const std::vector<std::string>& ids) { return ids.size() > seen; }))
            << "no endpoint change reached round " << round;
        SpinFor(TICK / 4);
        listener.reset();
    }
    // Set before the join, since the changer leaves its loop only on this flag.
    stop = true;
    changer.join();
}

}  // namespace
}  // namespace Quolin::Grabix
