// Loads libCaptureUtil.so the way a host does and drives it through what Registrator
// registers: the registry is faked, the plug-in and the platform are real.
#include <dlfcn.h>

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QCoreApplication>

#include "CaptureUtil/Version.h"
#include "interfaces/ICaptureRegistry.h"
#include "platform/media/ImplNames.h"
#include "platform/win/FakeWindow.h"
#include "platform/win/Version.h"

namespace Quolin::Grabix {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using RegistratorFunction = void (*)(ICaptureRegistry*);

// Stands in for the host's registry. Only the three Register calls are given expectations; were
// the plug-in to call one of the others, the plain mock would warn and return a null pointer.
class MockRegistry : public ICaptureRegistry {
public:
    MOCK_METHOD(boost::intrusive_ptr<IDeviceListener>, GetDeviceListener, (), (const, override));
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateDeviceMonitor, (const boost::intrusive_ptr<ICaptureFactory>&),
                (override));
    MOCK_METHOD(boost::intrusive_ptr<ICaptureSession>, CreateCaptureSession,
                (const CaptureSessionInitializer&, const boost::intrusive_ptr<ICaptureFactory>&), (override));
    MOCK_METHOD(void, RegisterDeviceMonitorFactory, (const DeviceMonitorFactory&), (override));
    MOCK_METHOD(void, RegisterCaptureSessionFactory, (const CaptureSessionFactory&), (override));
    MOCK_METHOD(void, RegisterDeviceListener, (const boost::intrusive_ptr<IDeviceListener>&), (override));
};

// A child for the plug-in's monitor to hold. Its reference count is real, because the test reads
// it to see when the monitor takes and drops its children.
class FakeMonitor final : public IDeviceMonitor {
public:
    std::vector<boost::intrusive_ptr<ICaptureDevice>> GetDevices(int) override { return {}; }
    std::string GetImplName() override { return "fake"; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

class FakeDevice final : public ICaptureDevice {
public:
    std::string GetId() const override { return "fake:0"; }
    std::string GetName() const override { return "Fake"; }
    DeviceKind GetKind() const override { return DeviceKind::Audio; }
    std::vector<VideoModeRange> GetVideoModes() const override { return {}; }
    // The session test expects the factory to be asked for a session of this same name, so the two
    // have to change together.
    std::string GetImplName() const override { return "fake"; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// Start and Stop do nothing: the test never starts a session and looks only at who holds this one.
class FakeSession final : public ICaptureSession {
public:
    std::string GetImplName() const override { return "fake"; }
    void Start(ICaptureSessionObserver*) override {}
    void Stop() override {}
    std::vector<boost::intrusive_ptr<Core::IRefCountable>> GetItems() override { return {}; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// The back end's side of the factories. It is reference counted because the plug-in's functions
// take it as an intrusive pointer.
class MockFactory : public ICaptureFactory {
public:
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateFirstDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateSecondDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<ICaptureSession>, CreateSession, (const CaptureSessionInitializer&, const std::string&),
                (override));

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

class PluginTest : public ::testing::Test {
protected:
    // Runs once, before any test can register a listener, so both settings are in place when the
    // first listener is made. RTLD_NOW makes an unresolved symbol fail the load instead of a later
    // call. A failed load leaves plugin null, which SetUp reports for each test.
    static void SetUpTestSuite()
    {
        // The window-message listener hears no machine devices and needs no sound server.
        Win::SetReportedVersion(Win::ReportedVersion{5, 1});
        Util::FakeWindow::SetDeviceEventSource("none");
        // Loaded once and kept, as a host keeps its plug-ins.
        plugin = dlopen(CAPTUREUTIL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    }

    void SetUp() override
    {
        ASSERT_NE(plugin, nullptr) << dlerror();
        // dlsym looks for the plain name, so the entry point needs C linkage. The cast is not
        // checked by the compiler: a change to Registrator's signature must be made in
        // RegistratorFunction too.
        registrator = reinterpret_cast<RegistratorFunction>(dlsym(plugin, "Registrator"));
        ASSERT_NE(registrator, nullptr) << dlerror();
    }

    // Registers into a fresh mock and keeps what it was given.
    struct Registered {
        // These outlive the mock registry they came through. Their code lies in the plug-in, and
        // they stay callable because the handle is never closed here.
        boost::intrusive_ptr<IDeviceListener> listener;
        DeviceMonitorFactory monitorFactory;
        CaptureSessionFactory sessionFactory;
    };
    // Plays the host's part in one registration. The three calls must come in the order written,
    // each exactly once; a missing one is reported when the mock is destroyed on return.
    Registered Register()
    {
        Registered registered;
        MockRegistry registry;
        InSequence order;
        // The actions write to a local by reference, which holds because the plug-in makes its
        // calls before registrator returns.
        EXPECT_CALL(registry, RegisterDeviceListener(_)).WillOnce(Invoke([&](const auto& listener) {
            registered.listener = listener;
        }));
        EXPECT_CALL(registry, RegisterDeviceMonitorFactory(_)).WillOnce(Invoke([&](const auto& factory) {
            registered.monitorFactory = factory;
        }));
        EXPECT_CALL(registry, RegisterCaptureSessionFactory(_)).WillOnce(Invoke([&](const auto& factory) {
            registered.sessionFactory = factory;
        }));
        registrator(&registry);
        return registered;
    }

    // Shared by all tests of the suite, while registrator is looked up anew for each, as
    // GoogleTest makes a fresh fixture object per test.
    static inline void* plugin = nullptr;
    RegistratorFunction registrator = nullptr;
};

// A host that loads the plug-in asks which version it has, as it finds Registrator, and
// takes it only when it serves the headers it was built against.
TEST_F(PluginTest, TellsItsVersionToAHostThatLoadedIt)
{
    const auto text = reinterpret_cast<const char* (*)()>(dlsym(plugin, "CaptureUtilVersion"));
    const auto number = reinterpret_cast<int (*)()>(dlsym(plugin, "CaptureUtilVersionNumber"));
    ASSERT_TRUE(text && number) << dlerror();
    // The left side comes from the loaded library, the right side was compiled into this test from
    // the header; they agree only when both were built for the same version.
    EXPECT_STREQ(text(), CAPTUREUTIL_VERSION);
    EXPECT_EQ(number(), CAPTUREUTIL_VERSION_NUMBER);
    EXPECT_TRUE(CaptureUtilVersionCompatible(number()));

    // A version number is 10000 * major + 100 * minor + patch, so 1.2.3 would be 10203. The cases
    // are derived from the current version and need no change when it is raised.
    const int major = CAPTUREUTIL_VERSION_MAJOR;
    const int minor = CAPTUREUTIL_VERSION_MINOR;
    const struct {
        int loaded;
        bool serves;
    } cases[] = {
        {10000 * major + 100 * minor + 99, true},                   // a later patch
        {10000 * major + 100 * (minor + 1), major > 0},              // a later minor: only from 1.0 on
        {10000 * (major + 1) + 100 * minor, false},                  // another major
        {10000 * major + 100 * minor - 100, false},                  // an earlier minor
    };
    // Worked for a header of 0.3: 399 is served, 400 is not because major is 0, 10300 and 200 are
    // not. For 1.0 the last case gives 9900, which falls into the earlier major and is refused
    // just the same.
    for (const auto& each : cases) EXPECT_EQ(CaptureUtilVersionCompatible(each.loaded), each.serves) << each.loaded;
}

TEST_F(PluginTest, RegistersAListenerThenTheMonitorAndSessionFactories)
{
    Registered first = Register();
    // The first listener is still held here, so its address cannot be reused and different
    // pointers do mean different objects.
    Registered second = Register();
    ASSERT_TRUE(first.listener);
    ASSERT_TRUE(second.listener);
    EXPECT_NE(first.listener, second.listener) << "every registration makes its own listener";
    // The one reference is first.listener itself; a pointer kept inside the plug-in would make it
    // 2.
    EXPECT_EQ(first.listener->GetRefCount(), 1) << "the registry holds the only reference";
    EXPECT_TRUE(first.monitorFactory);
    EXPECT_TRUE(first.sessionFactory);
}

TEST_F(PluginTest, AMonitorMadeThroughTheFactoryIsFreedWithItsLastReference)
{
    Registered registered = Register();
    // The test keeps its own reference to each child, so they survive the monitor and their counts
    // can still be read after it is gone.
    boost::intrusive_ptr<IDeviceMonitor> firstChild(new FakeMonitor), secondChild(new FakeMonitor);
    boost::intrusive_ptr<MockFactory> factory(new NiceMock<MockFactory>);
    EXPECT_CALL(*factory, CreateFirstDeviceMonitor(Proc::ImplNames::DEFAULT)).WillOnce(Return(firstChild));
    EXPECT_CALL(*factory, CreateSecondDeviceMonitor(Proc::ImplNames::DEFAULT)).WillOnce(Return(secondChild));

    // The plug-in's function asks the factory for both children, each once and by the default
    // implementation name, and joins them in one monitor.
    auto monitor = registered.monitorFactory(factory);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->GetRefCount(), 1);
    EXPECT_EQ(monitor->GetImplName(), Proc::ImplNames::QUOLIN);
    // Asks only that someone besides the test holds the child; the exact number is left open.
    EXPECT_GT(firstChild->GetRefCount(), 1);
    // Drops the last reference, so the monitor is destroyed here and has to release both children
    // before the counts are read.
    monitor.reset();
    EXPECT_EQ(firstChild->GetRefCount(), 1) << "the freed monitor let go of its children";
    EXPECT_EQ(secondChild->GetRefCount(), 1);
}

TEST_F(PluginTest, ASessionMadeThroughTheFactoryIsFreedWithItsLastReference)
{
    Registered registered = Register();
    boost::intrusive_ptr<ICaptureSession> subSession(new FakeSession);
    boost::intrusive_ptr<MockFactory> factory(new NiceMock<MockFactory>);
    // The initializer is passed over with a wildcard; what matters is the name and that one device
    // leads to exactly one sub-session.
    EXPECT_CALL(*factory, CreateSession(_, "fake")).WillOnce(Return(subSession));

    const std::vector<DeviceUnit> units{DeviceUnit{new FakeDevice, nullptr}};
    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    const CaptureSessionInitializer initializer(units, noEffects, nullptr, Proc::PixFmt::NONE);
    auto session = registered.sessionFactory(initializer, factory);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetRefCount(), 1);
    EXPECT_EQ(session->GetImplName(), Proc::ImplNames::QUOLIN);
    // The session was never started, so the sub-session must have been made and taken when the
    // session was created.
    EXPECT_GT(subSession->GetRefCount(), 1);
    session.reset();
    EXPECT_EQ(subSession->GetRefCount(), 1) << "the freed session let go of its sub-session";
}

}  // namespace
}  // namespace Quolin::Grabix

// The application object comes before the tests and outlives them, since listeners are made inside
// them. Its event loop is not entered with exec.
int main(int argc, char** argv)
{
    // The device listener's timer lives on this thread's event loop.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
