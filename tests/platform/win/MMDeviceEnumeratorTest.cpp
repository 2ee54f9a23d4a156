/*
 * Exercises the device enumerator that CoCreateInstance hands out, against a PulseAudio server
 * that each fixture test starts for itself. A test loads or unloads null sinks in that server, the
 * enumerator reports the change on its own thread, and RecordingClient turns the callback into a
 * string that the test thread waits for or counts. The first two tests do without the fixture,
 * because they need a server that is absent or silent. The later ones cover what may happen while
 * a callback is running: unregistering from another thread, unregistering from inside, and
 * dropping the last reference.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/CoInitializer.h"
#include "platform/foundation/StringConvert.h"
#include "platform/win/MMDeviceApi.h"
#include "tests/platform/win/DeviceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Quolin::Core::CoInitializer;
using Quolin::Test::PulseServer;

// Records the enumerator's callbacks as "added:<id>", "removed:<id>", "state:<id>" and so on.
// A hook, if set, runs inside each callback, on the enumerator's thread.
class RecordingClient : public IMMNotificationClient {
public:
    // Hands out the pointer without counting a reference, which fits AddRef and Release being
    // no-ops. An unknown interface leaves null in *ppv along with E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IMMNotificationClient ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // The tests keep clients on the stack, so the scope decides their lifetime. The constant 1
    // means that no Release ever destroys one.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        // Stored before the event is recorded, so a thread that has seen the "state:" event also
        // sees this state or a newer one.
        lastState = state;
        return Record("state:", id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Record("added:", id); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Record("removed:", id); }
    // Flow and role are dropped from the event, so two roles changing to one device would give two
    // equal strings.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR id) override
    {
        return Record("default:", id);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override
    {
        return Record("property:", id);
    }

    // Searches the whole history, so an event recorded before the call counts too. The same event
    // therefore cannot be awaited twice, and the tests use a new sink name for each step. The
    // match is exact: "added:speakers" is not satisfied by "added:speakers.monitor".
    bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = 10s)
    {
        return Quolin::Test::WaitFor(mutex, changed, timeout, [&] { return CountLocked(event) > 0; });
    }
    int Count(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return CountLocked(event);
    }
    // Returns a copy, so that the caller can walk it while callbacks go on appending.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Read on the enumerator's thread without the mutex, so it must not change once callbacks can
    // arrive.
    std::function<void(const std::string&)> hook;  // set before registering
    std::atomic<DWORD> lastState{0};

private:
    // A null id is recorded as an empty name. The event is stored and the lock dropped before the
    // hook runs, so a hook can block, or call back into Count or Events, without deadlocking on
    // the mutex.
    HRESULT Record(const char* kind, LPCWSTR id)
    {
        const std::string event = kind + Quolin::Core::Utf8FromWstring(id ? id : L"");
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
            changed.notify_all();
        }
        if (hook) hook(event);
        return S_OK;
    }
    // The caller holds the mutex. It is not recursive, which is why WaitFor's condition uses this
    // and not Count.
    int CountLocked(const std::string& event) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // guarded by mutex
};

// Passes the HRESULT on unchecked, since some tests want creation to fail. On success the caller
// owns one reference.
HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator)
{
    return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                            reinterpret_cast<void**>(enumerator));
}

TEST(MMDeviceEnumerator, WithoutAServerCreationFailsAndLeavesNull)
{
    Quolin::Test::PointPulseClientsNowhere();
    CoInitializer com;
    // Starts as a non-null junk value, so that the null check below proves the failing call wrote
    // to it.
    IMMDeviceEnumerator* enumerator = reinterpret_cast<IMMDeviceEnumerator*>(1);
    EXPECT_EQ(CreateEnumerator(&enumerator), AUDCLNT_E_SERVICE_NOT_RUNNING);
    EXPECT_EQ(enumerator, nullptr);
}

TEST(MMDeviceEnumerator, AServerThatNeverAnswersIsGivenUp)
{
    // A socket that accepts connections at the kernel's level and never says a word.
    const std::string directory = ::testing::TempDir() + "silent-pulse-" + std::to_string(getpid());
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/native";
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections into this backlog without any accept. A client thus gets
    // past connecting and waits for a reply that never comes, so creation has to end by its own
    // time limit.
    ASSERT_EQ(listen(listener, 8), 0);
    // Clients find their server through this variable, so it must name the silent socket before
    // the enumerator is created.
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    CoInitializer com;
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CreateEnumerator(&enumerator), AUDCLNT_E_SERVICE_NOT_RUNNING);
    EXPECT_EQ(enumerator, nullptr);
    close(listener);
    std::filesystem::remove_all(directory);
}

// TearDown runs before the members are destroyed, so the enumerator is released while COM is still
// initialized and the server object still exists. A test that gives up the reference itself must
// set enumerator to null.
class MMDeviceEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    void TearDown() override
    {
        if (enumerator) enumerator->Release();
    }

    PulseServer server;
    CoInitializer com;
    IMMDeviceEnumerator* enumerator = nullptr;
};

TEST_F(MMDeviceEnumeratorTest, ReportsEndpointsThatComeChangeAndGoByTheirNames)
{
    // Loaded before the enumerator exists, so its name can only be learned from a listing of what
    // is already there, not from an arrival.
    const int early = server.LoadNullSink("early");
    ASSERT_GE(early, 0);
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    // A second registration of the same client changes nothing.
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    const int speakers = server.LoadNullSink("speakers");
    ASSERT_GE(speakers, 0);
    // A null sink brings a monitor source named after it with ".monitor" added, and both count as
    // endpoints that come and go.
    ASSERT_TRUE(client.WaitFor("added:speakers"));
    ASSERT_TRUE(client.WaitFor("added:speakers.monitor"));

    // A change of volume leaves the endpoint usable, so it is expected as a state event that still
    // says active.
    server.Pactl("set-sink-volume speakers 50%");
    ASSERT_TRUE(client.WaitFor("state:speakers"));
    EXPECT_EQ(client.lastState.load(), DEVICE_STATE_ACTIVE);

    ASSERT_TRUE(server.UnloadModule(speakers));
    ASSERT_TRUE(client.WaitFor("removed:speakers"));
    ASSERT_TRUE(client.WaitFor("removed:speakers.monitor"));
    // Endpoints that were there before the enumerator are known by name as well.
    ASSERT_TRUE(server.UnloadModule(early));
    ASSERT_TRUE(client.WaitFor("removed:early"));
    ASSERT_TRUE(client.WaitFor("removed:early.monitor"));

    for (const std::string& event : client.Events()) {
        // rfind with position 0 can match only at the start, so this is a prefix test: npos means
        // that the event is of another kind.
        EXPECT_EQ(event.rfind("default:", 0), std::string::npos) << event;
        EXPECT_EQ(event.rfind("property:", 0), std::string::npos) << event;
        // Endpoints that were there already are not reported as added.
        if (event.find("early") != std::string::npos) {
            EXPECT_EQ(event.rfind("removed:", 0), 0u) << event;
        }
    }
    // Had the second registration above been kept as a separate entry, each event would arrive
    // twice and these counts would be 2.
    EXPECT_EQ(client.Count("added:speakers"), 1);
    EXPECT_EQ(client.Count("removed:speakers"), 1);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
}

TEST_F(MMDeviceEnumeratorTest, FollowsTheServerAwayAndBack)
{
    ASSERT_GE(server.LoadNullSink("before"), 0);
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    // The client stays registered throughout. Losing the server has to be reported as the removal
    // of each endpoint it had.
    server.Stop();
    ASSERT_TRUE(client.WaitFor("removed:before"));
    ASSERT_TRUE(client.WaitFor("removed:before.monitor"));

    // This sink is loaded as the server starts, so it may be there before the enumerator
    // reconnects. It must be reported as added all the same, unlike sinks that exist when an
    // enumerator is created.
    ASSERT_TRUE(server.Start({"module-null-sink sink_name=after"}));
    ASSERT_TRUE(client.WaitFor("added:after"));
    ASSERT_TRUE(client.WaitFor("added:after.monitor"));
    // Shows that the new connection delivers later changes too, and not just a first listing.
    ASSERT_GE(server.LoadNullSink("later"), 0);
    ASSERT_TRUE(client.WaitFor("added:later"));
    EXPECT_EQ(client.Count("added:before"), 0);
    enumerator->UnregisterEndpointNotificationCallback(&client);
}

TEST_F(MMDeviceEnumeratorTest, UnregisteringWaitsForARunningCallbackAndNoneStartsAfterwards)
{
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    RecordingClient blocked, witness;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> unregistered{false};
    // Starts as true, so the check fails as well if the hook never got as far as storing its
    // result.
    bool unregisteredDuringCallback = true;
    blocked.hook = [&](const std::string& event) {
        // Only one event blocks; the others, such as the one for the sink's monitor, pass straight
        // through.
        if (event != "added:first") return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
        }
        // Nothing ends this wait: it keeps the callback running long enough for an
        // unregistration that did not wait to return meanwhile, which the check below would see.
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex while it sleeps, which lets the test thread see entered and
        // go on to unregister.
        changed.wait_for(lock, 200ms, [] { return false; });
        unregisteredDuringCallback = unregistered.load();
    };
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&blocked), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&witness), S_OK);

    ASSERT_GE(server.LoadNullSink("first"), 0);
    ASSERT_TRUE(Quolin::Test::WaitFor(mutex, changed, 10s, [&] { return entered; }));
    // Called while the hook is still in its 200 ms wait. It has to return only after the hook has,
    // so the flag set next comes too late for the hook to see.
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&blocked), S_OK);
    unregistered = true;
    EXPECT_FALSE(unregisteredDuringCallback);

    ASSERT_GE(server.LoadNullSink("second"), 0);
    // The witness shows that the second sink was reported at all. Without it, a count of zero for
    // the other client could just mean that the event had not come yet.
    ASSERT_TRUE(witness.WaitFor("added:second"));
    EXPECT_EQ(blocked.Count("added:second"), 0);
    // The first call already removed this client, so it is now as unknown as one that never
    // registered.
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&blocked), E_INVALIDARG);
    enumerator->UnregisterEndpointNotificationCallback(&witness);
}

TEST_F(MMDeviceEnumeratorTest, AClientMayUnregisterItselfInsideItsCallback)
{
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    RecordingClient leaving, witness;
    // This runs on the enumerator's own thread. Waiting here for the running callback to end, as
    // an unregistration from another thread does, would wait for itself forever.
    leaving.hook = [&](const std::string&) { enumerator->UnregisterEndpointNotificationCallback(&leaving); };
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&leaving), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&witness), S_OK);
    ASSERT_GE(server.LoadNullSink("one"), 0);
    ASSERT_TRUE(witness.WaitFor("added:one"));
    ASSERT_TRUE(witness.WaitFor("added:one.monitor"));
    // The sink causes at least two events, and the witness has seen both arrivals. The leaving
    // client keeps only the one during which it unregistered.
    EXPECT_EQ(leaving.Events().size(), 1u);
    enumerator->UnregisterEndpointNotificationCallback(&witness);
}

TEST_F(MMDeviceEnumeratorTest, ReleasedFromInsideItsOwnCallbackItDisconnects)
{
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    // The server's clients, but for the pactl that lists them: the enumerator alone.
    const auto others = [&] {
        std::vector<std::string> names = server.ClientNames();
        names.erase(std::remove(names.begin(), names.end(), "pactl"), names.end());
        return names.size();
    };
    // The baseline of exactly one connection gives the later count of zero its meaning.
    ASSERT_EQ(others(), 1u);
    RecordingClient client;
    // Takes over the fixture's only reference and leaves null behind, so that TearDown does not
    // release it a second time.
    IMMDeviceEnumerator* last = std::exchange(enumerator, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    client.hook = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Once released is set, last may point to a destroyed object, so a further callback must
        // not touch it.
        if (released) return;
        // As a well-behaved client does: no callback after this one, then the last reference.
        last->UnregisterEndpointNotificationCallback(&client);
        // The last reference goes on the enumerator's own thread, so a teardown that waited for
        // this thread to finish would hang.
        last->Release();
        released = true;
        changed.notify_all();
    };
    ASSERT_EQ(last->RegisterEndpointNotificationCallback(&client), S_OK);
    ASSERT_GE(server.LoadNullSink("trigger"), 0);
    // Whichever of the sink's events comes first ends the enumerator.
    ASSERT_TRUE(Quolin::Test::WaitFor(mutex, changed, 10s, [&] { return released; }));
    // The connection may close some time after Release has returned, so the client list is polled.
    // Each round runs a query against the server, which paces the loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) gone = others() == 0;
    EXPECT_TRUE(gone) << "the enumerator's connection outlived its last reference";
}

TEST_F(MMDeviceEnumeratorTest, AnswersItsInterfacesAndRefusesBadArguments)
{
    ASSERT_EQ(CreateEnumerator(&enumerator), S_OK);
    void* unknown = nullptr;
    ASSERT_EQ(enumerator->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(enumerator));
    // QueryInterface added a reference to the one from creation. This gives it back, and the
    // remaining 1 is the fixture's.
    EXPECT_EQ(enumerator->Release(), 1u);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(enumerator->QueryInterface(IID_IMMNotificationClient, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(nullptr), E_POINTER);
    RecordingClient stranger;
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&stranger), E_INVALIDARG);
}

}  // namespace
