/*
 * Checks COM initialisation per thread, object creation through the table of registered class
 * factories, and GUID comparison. The creation tests register a lambda that forwards to a Counted
 * object on the stack, so its count shows which references a call left behind. Creation succeeds
 * only while a CoInitializer lives on the calling thread. Registrations outlast a test unless they
 * are undone, which ClassScope does at the end of its scope and the RegisterClass test does by
 * hand.
 */
#include "platform/win/Com.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/CoInitializer.h"
#include "platform/win/MMDeviceApi.h"
#include "tests/platform/win/DeviceTestSupport.h"

namespace {

using Quolin::Core::CoInitializer;

constexpr CLSID CLSID_TEST = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_TEST = {0x5678ABCD, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

// Release only counts down and never deletes, so instances can live on the stack. The count starts
// at 0 rather than 1: after one successful creation it equals the references handed to the caller.
class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_TEST) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override { return --count; }

    ULONG count = 0;
};

using Quolin::Test::ClassScope;

TEST(CoInitializer, InitialisesItsOwnThreadForItsLifetimeAndNests)
{
    EXPECT_FALSE(CoInitializer::IsInitialized());
    {
        CoInitializer outer;
        EXPECT_TRUE(CoInitializer::IsInitialized());
        {
            CoInitializer inner;
            EXPECT_TRUE(CoInitializer::IsInitialized());
        }
        EXPECT_TRUE(CoInitializer::IsInitialized());
        // Starts as true so that the expectation below fails unless the thread really stored
        // false.
        bool otherThread = true;
        std::thread([&] { otherThread = CoInitializer::IsInitialized(); }).join();
        EXPECT_FALSE(otherThread);
    }
    EXPECT_FALSE(CoInitializer::IsInitialized());
}

TEST(CoInitializer, DestroyedOnAnotherThreadEndsItsOwnThreadsInitialisation)
{
    // On the heap, because its lifetime has to end on a thread other than the one that made it.
    auto* com = new CoInitializer();
    bool otherAfter = true;
    std::thread([&] {
        // Gives the deleting thread an initialisation of its own. If the destructor ended the
        // current thread's instead of its maker's, otherAfter would be false and the first thread
        // would still be initialised.
        CoInitializer own;
        delete com;
        otherAfter = CoInitializer::IsInitialized();
    }).join();
    EXPECT_FALSE(CoInitializer::IsInitialized());
    EXPECT_TRUE(otherAfter);
}

TEST(CoCreateInstance, CreatesARegisteredClassWithOneReference)
{
    Counted object;
    ClassScope scope(CLSID_TEST, [&](REFIID riid, void** ppv) { return object.QueryInterface(riid, ppv); });
    CoInitializer com;
    void* made = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, &made), S_OK);
    EXPECT_EQ(made, static_cast<IUnknown*>(&object));
    // The one reference is the one QueryInterface added, so CoCreateInstance must not keep another
    // for itself.
    EXPECT_EQ(object.count, 1u);
}

TEST(CoCreateInstance, FailsWithTheDocumentedCodesAndANullPointer)
{
    Counted object;
    ClassScope registered(CLSID_TEST, [&](REFIID riid, void** ppv) { return object.QueryInterface(riid, ppv); });
    constexpr CLSID CLSID_FAILING = {0x0BADF00D, 0, 0, {}};
    // A class that fails after writing to ppv still leaves the caller with null.
    ClassScope failing(CLSID_FAILING, [&](REFIID, void** ppv) {
        *ppv = &object;
        return E_OUTOFMEMORY;
    });
    constexpr CLSID CLSID_MISSING = {0xDEADBEEF, 0, 0, {}};
    Counted outer;

    // A non-null start value, so that finding null afterwards proves the failing call wrote it.
    // This call has to come before com is made, as it checks the uninitialised thread.
    void* made = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, &made), CO_E_NOTINITIALIZED);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, nullptr), E_POINTER);

    CoInitializer com;
    struct Case {
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {CLSID_MISSING, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, REGDB_E_CLASSNOTREG},
        {CLSID_TEST, &outer, CLSCTX_INPROC_SERVER, IID_TEST, CLASS_E_NOAGGREGATION},
        {CLSID_TEST, nullptr, 0x4 /* local server */, IID_TEST, REGDB_E_CLASSNOTREG},
        {CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_IMMNotificationClient, E_NOINTERFACE},
        {CLSID_FAILING, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, E_OUTOFMEMORY},
        // The audio enumerator refuses an interface it does not have before it looks for a server.
        {CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, E_NOINTERFACE},
    };
    for (const Case& test : cases) {
        // Set again for each case, since the case before left null here.
        made = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(test.clsid, test.outer, test.context, test.iid, &made), test.expected)
            << std::hex << test.clsid.Data1;
        EXPECT_EQ(made, nullptr);
    }
    // None of the failures, before or after the factory was found, may leave a reference on the
    // object.
    EXPECT_EQ(object.count, 0u);
}

TEST(RegisterClass, ReturnsTheFactoryItReplacesAndAnEmptyOneRemovesTheClass)
{
    Counted first, second;
    auto makeFirst = [&](REFIID riid, void** ppv) { return first.QueryInterface(riid, ppv); };
    auto makeSecond = [&](REFIID riid, void** ppv) { return second.QueryInterface(riid, ppv); };
    // An empty result means that nothing was registered, which relies on the earlier tests having
    // restored the table.
    EXPECT_FALSE(Quolin::Win::RegisterClass(CLSID_TEST, makeFirst));
    Quolin::Win::ClassFactory replaced = Quolin::Win::RegisterClass(CLSID_TEST, makeSecond);
    ASSERT_TRUE(replaced);

    CoInitializer com;
    void* made = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, &made), S_OK);
    EXPECT_EQ(made, static_cast<IUnknown*>(&second));
    // The replaced factory stays callable after it has left the table, and still hands out the
    // first object.
    ASSERT_EQ(replaced(IID_TEST, &made), S_OK);
    EXPECT_EQ(made, static_cast<IUnknown*>(&first));

    // Returns makeSecond, hence true. The removal also has to happen before the test ends, because
    // the factory refers to a local object.
    EXPECT_TRUE(Quolin::Win::RegisterClass(CLSID_TEST, nullptr));
    EXPECT_EQ(CoCreateInstance(CLSID_TEST, nullptr, CLSCTX_INPROC_SERVER, IID_TEST, &made), REGDB_E_CLASSNOTREG);
}

TEST(Guid, ComparesEveryField)
{
    GUID a = IID_IMMNotificationClient;
    EXPECT_TRUE(a == IID_IMMNotificationClient);
    // Flips one bit in the very last byte, so a comparison that stopped short of the end of Data4
    // would still find the two equal.
    a.Data4[7] ^= 1;
    EXPECT_TRUE(a != IID_IMMNotificationClient);
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IMMDeviceEnumerator));
}

}  // namespace
