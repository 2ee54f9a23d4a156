/*
 * Checks the platform listener that hears of endpoint changes from the system: its log at
 * creation, its conduct as a COM object and the ids its observers receive. While being created a
 * client asks for a device enumerator and registers itself there; at destruction it unregisters
 * and releases it. Endpoint callbacks pass their id on to the observers, while a device-change
 * window message gives them an empty one. The tests run against a real sound server, against none,
 * or against a fake enumerator put in through a ClassScope, which has to exist before Create is
 * called.
 */
#include "CaptureUtil/DeviceListener/Implementation/win/NotificationClient.h"

#include <gtest/gtest.h>

#include "platform/win/WinUser.h"
#include "tests/CaptureUtil/DeviceListener/DeviceListenerTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using namespace std::chrono_literals;
using Quolin::Test::ClassScope;
using Quolin::Test::LogCapture;
using Quolin::Test::SpinUntil;
using Test::Recorder;
using Test::TappedClient;
using Util::FakeWindow;

// These repeat the client's log texts, so a change of wording there has to be made here as well.
const char* const CREATING = "Notification client creating...";
const char* const CREATED = "Notification client creating done";
const char* const NO_ENUMERATOR = "Cannot create device enumerator";
const char* const NO_REGISTRATION = "Cannot register endpoint notification callback";

// An enumerator that counts what is done to it, for the failures a real server cannot be made
// to show on demand.
class CountingEnumerator : public IMMDeviceEnumerator {
public:
    // The result chosen here picks the client's path: S_OK gives a registered client, E_FAIL the
    // clean-up after a refused registration.
    explicit CountingEnumerator(HRESULT registerResult) : registerResult(registerResult) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        ++calls;
        if (riid != IID_IUnknown && riid != IID_IMMDeviceEnumerator) return E_NOINTERFACE;
        ++references;
        *ppv = static_cast<IMMDeviceEnumerator*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        ++calls;
        return ++references;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ++calls;
        // Only counts and never deletes: the object lives on the test's stack, and its counters
        // are read after the client has let go of it.
        return --references;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        ++calls;
        return registerResult;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        ++calls;
        ++unregistrations;
        return S_OK;
    }

    HRESULT registerResult;
    // Starts at 0, as nobody holds the object until QueryInterface hands it out, so it is the
    // number of references the client still has to give back.
    int references = 0;
    // Each method above raises it, so 0 means that the object was not touched at all.
    int calls = 0;
    int unregistrations = 0;
};

class NotificationClientTest : public Quolin::Test::QuietDevicesTest {
protected:
    // Gives access to the COM side for direct calls. The pointer is borrowed from listener, and
    // null if that is another kind of platform listener.
    static NotificationClient* ClientOf(const boost::intrusive_ptr<IDeviceListener>& listener)
    {
        return dynamic_cast<NotificationClient*>(listener.get());
    }
};

TEST_F(NotificationClientTest, ReportsTheEndpointsOfARealServerByName)
{
    Quolin::Test::PulseServer server;
    ASSERT_TRUE(server.Start());
    // At 30 the messages about creation come through; a test below shows that at 0 they stay out.
    LogCapture log(30);
    auto listener = NotificationClient::Create();
    EXPECT_EQ(log.Count(CREATING), 1);
    EXPECT_EQ(log.Count(CREATED), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 0);
    EXPECT_EQ(listener->GetRefCount(), 1);

    Recorder recorder;
    listener->Subscribe(&recorder);
    const int module = server.LoadNullSink("capture_sink");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(recorder.WaitForId("capture_sink"));
    ASSERT_TRUE(recorder.WaitForId("capture_sink.monitor"));
    // An arrival may be reported more than once, so the counts so far serve as the base line that
    // the removal has to exceed for both endpoints.
    const size_t sinkReports = recorder.Count("capture_sink");
    const size_t monitorReports = recorder.Count("capture_sink.monitor");
    ASSERT_TRUE(server.UnloadModule(module));
    EXPECT_TRUE(recorder.WaitUntil([&](const std::vector<std::string>& ids) {
        return std::count(ids.begin(), ids.end(), "capture_sink") > static_cast<long>(sinkReports) &&
               std::count(ids.begin(), ids.end(), "capture_sink.monitor") > static_cast<long>(monitorReports);
    })) << "the removal was not reported";
    listener->Unsubscribe(&recorder);
}

// No sound server is a machine as it is, not a failure: a WARNING says what is lost.
TEST_F(NotificationClientTest, WithoutAServerItWarnsOnceAndStillHearsWindowMessages)
{
    LogCapture log(30);
    auto listener = NotificationClient::Create();
    EXPECT_EQ(log.Count(NotificationClient::NO_AUDIO_SERVICE), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_WARNING), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 0);
    EXPECT_EQ(log.Count(CREATED), 0);
    Recorder recorder;
    listener->Subscribe(&recorder);
    // The client's other source: a message to its window carries no endpoint id, so the observers
    // get an empty string.
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    ASSERT_TRUE(SpinUntil([&] { return recorder.Count() == 1; }, 5s));
    EXPECT_EQ(recorder.Ids()[0], "");
    listener->Unsubscribe(&recorder);
}

TEST_F(NotificationClientTest, BelowVerbosity30OnlyTheWarningAppears)
{
    LogCapture log(0);
    auto listener = NotificationClient::Create();
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].severity, google::GLOG_WARNING);
    EXPECT_EQ(log.Lines()[0].text, NotificationClient::NO_AUDIO_SERVICE);
}

TEST_F(NotificationClientTest, AFailedCreationLeavesNothingToCallAtDestruction)
{
    CountingEnumerator enumerator(S_OK);
    // A class that fails yet writes a pointer: the client must not take it.
    ClassScope scope(CLSID_MMDeviceEnumerator, [&](REFIID, void** ppv) {
        *ppv = static_cast<IMMDeviceEnumerator*>(&enumerator);
        return E_FAIL;
    });
    LogCapture log(30);
    // Created and dropped at once, so that the checks cover both creation and destruction: not
    // even a Release may reach the pointer that came with E_FAIL.
    NotificationClient::Create().reset();
    EXPECT_EQ(log.Count(NO_ENUMERATOR), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 1);
    EXPECT_EQ(enumerator.calls, 0);
}

TEST_F(NotificationClientTest, AFailedRegistrationLogsAndReleasesTheEnumerator)
{
    CountingEnumerator enumerator(E_FAIL);
    ClassScope scope(CLSID_MMDeviceEnumerator, [&](REFIID riid, void** ppv) { return enumerator.QueryInterface(riid, ppv); });
    LogCapture log(30);
    auto listener = NotificationClient::Create();
    EXPECT_EQ(log.Count(NO_REGISTRATION), 1);
    EXPECT_EQ(log.CountSeverity(google::GLOG_ERROR), 1);
    EXPECT_EQ(log.Count(CREATED), 0);
    // QueryInterface raised the count to 1, so a 0 here, with the client still alive, means that
    // it was given back during Create and not left for the destructor.
    EXPECT_EQ(enumerator.references, 0);
    const int callsAfterCreation = enumerator.calls;
    listener.reset();
    // An unregistration, or a second Release, for a registration that never succeeded would raise
    // the number.
    EXPECT_EQ(enumerator.calls, callsAfterCreation);
    EXPECT_EQ(enumerator.unregistrations, 0);
}

TEST_F(NotificationClientTest, ARegisteredClientUnregistersAndReleasesAtDestruction)
{
    CountingEnumerator enumerator(S_OK);
    ClassScope scope(CLSID_MMDeviceEnumerator, [&](REFIID riid, void** ppv) { return enumerator.QueryInterface(riid, ppv); });
    LogCapture log(30);
    auto listener = NotificationClient::Create();
    EXPECT_EQ(log.Count(CREATED), 1);
    // One reference is held for as long as the registration lasts, since unregistering needs the
    // enumerator.
    EXPECT_EQ(enumerator.references, 1);
    listener.reset();
    EXPECT_EQ(enumerator.unregistrations, 1);
    EXPECT_EQ(enumerator.references, 0);
}

TEST_F(NotificationClientTest, AnswersQueryInterfaceAddRefAndReleaseAsACOMObject)
{
    auto listener = NotificationClient::Create();
    NotificationClient* client = ClientOf(listener);
    ASSERT_NE(client, nullptr);
    // COM callers must receive the address of this base part, which can differ from that of the
    // whole client, as the class has several bases.
    IMMNotificationClient* expected = client;

    void* unknown = nullptr;
    void* notification = nullptr;
    ASSERT_EQ(client->QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(client->QueryInterface(IID_IMMNotificationClient, &notification), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(expected));
    // Asking for IUnknown must give the same pointer each time, because COM compares objects by
    // it.
    EXPECT_EQ(notification, unknown);
    // Each success added one COM reference: the count is 3 now.
    EXPECT_EQ(client->Release(), 2u);
    EXPECT_EQ(client->Release(), 1u);

    // A value other than null at the start shows that a refusal really writes null and does not
    // just leave the variable alone.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(client->QueryInterface(IID_IMMDeviceEnumerator, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(client->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(client->AddRef(), 2u);
    EXPECT_EQ(client->AddRef(), 3u);
    EXPECT_EQ(client->Release(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    // The two counts are independent: the IRefCountable one is untouched and the client alive.
    EXPECT_EQ(listener->GetRefCount(), 1);
    Recorder recorder;
    listener->Subscribe(&recorder);
    // Called directly, as the system would call it: the client still works after its COM count
    // went to 3 and back to 1.
    client->OnDeviceAdded(L"still-here");
    EXPECT_EQ(recorder.Ids(), std::vector<std::string>{"still-here"});
    listener->Unsubscribe(&recorder);
}

TEST_F(NotificationClientTest, TheLastCOMReleaseDestroysTheClient)
{
    bool destroyed = false;
    // No intrusive_ptr holds this one, so the COM count alone keeps it alive: 1 at the start, then
    // 2, 1 and 0. The flag lives outside the object because client must not be touched after the
    // last Release.
    auto* client = new TappedClient(&destroyed);
    EXPECT_EQ(client->AddRef(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST_F(NotificationClientTest, EndpointEventsGiveTheirIdInUtf8AndOtherCallbacksNothing)
{
    auto listener = NotificationClient::Create();
    NotificationClient* client = ClientOf(listener);
    Recorder recorder;
    listener->Subscribe(&recorder);
    // The three special characters take 2, 3 and 4 bytes in UTF-8. The last lies beyond 16 bits,
    // so where wchar_t is that narrow it comes as a surrogate pair that must be joined.
    EXPECT_EQ(client->OnDeviceAdded(L"Mikrofon \u00e9 \u4e2d \U0001F600"), S_OK);
    EXPECT_EQ(client->OnDeviceRemoved(L"{0.0.1.00000000}.{abc}"), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"speakers", DEVICE_STATE_UNPLUGGED), S_OK);
    // This callback and the next one answer S_OK but tell nobody: "speakers" stands only once in
    // the list below, from the state change.
    EXPECT_EQ(client->OnDefaultDeviceChanged(eRender, eConsole, L"speakers"), S_OK);
    EXPECT_EQ(client->OnPropertyValueChanged(L"speakers", PROPERTYKEY{}), S_OK);
    EXPECT_EQ(recorder.Ids(), (std::vector<std::string>{"Mikrofon \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
                                                        "{0.0.1.00000000}.{abc}", "speakers"}));
    listener->Unsubscribe(&recorder);
}

TEST_F(NotificationClientTest, BothListenerPathsShowTheSameObservers)
{
    auto listener = NotificationClient::Create();
    NotificationClient* client = ClientOf(listener);
    IDeviceListener* direct = client;
    BroadcastDeviceInterface* window = client;
    IDeviceListener* throughWindow = window;
    // Equal addresses mean one shared base object; with two, each would keep observers of its own.
    EXPECT_EQ(direct, throughWindow);

    Recorder first, second;
    direct->Subscribe(&first);
    throughWindow->Subscribe(&second);
    throughWindow->Subscribe(&first);  // already there: still one call each
    FakeWindow::Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(SpinUntil([&] { return second.Count() == 1; }, 5s));
    client->OnDeviceAdded(L"endpoint");
    EXPECT_EQ(first.Ids(), (std::vector<std::string>{"", "endpoint"}));
    EXPECT_EQ(second.Ids(), (std::vector<std::string>{"", "endpoint"}));
    // Each leaves by another path than the one it first came in by, so the id "unheard" must reach
    // neither and both counts stay at 2.
    direct->Unsubscribe(&second);
    throughWindow->Unsubscribe(&first);
    client->OnDeviceAdded(L"unheard");
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_EQ(second.Count(), 2u);
}

}  // namespace
}  // namespace Quolin::Grabix
