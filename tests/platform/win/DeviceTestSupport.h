#pragma once
// Helpers for tests of device-change code: a private PulseAudio daemon, the Qt application and
// event loop, and a wait with a bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "platform/win/Com.h"

namespace Quolin::Test {

// Puts a class in the COM class table for one scope, and then restores what was there.
class ClassScope {
public:
    ClassScope(REFCLSID clsid, Quolin::Win::ClassFactory factory)
        : clsid(clsid), previous(Quolin::Win::RegisterClass(clsid, std::move(factory)))
    {
    }
    ~ClassScope() { Quolin::Win::RegisterClass(clsid, std::move(previous)); }
    ClassScope(const ClassScope&) = delete;
    ClassScope& operator=(const ClassScope&) = delete;

private:
    CLSID clsid;
    Quolin::Win::ClassFactory previous;
};

// A PulseAudio daemon of the test's own, in user mode (also when the test runs as root), with
// its own runtime directory, home and socket, and without idle exit. Constructing it points
// the libpulse clients of this process (and pactl) at its socket; the daemon is killed when the
// object goes, or when the test process dies.
//
//   PulseServer server;
//   ASSERT_TRUE(server.Start());
//   const int module = server.LoadNullSink("speakers");
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the daemon, with each of modules ("module-null-sink sink_name=x") loaded at start,
    // and waits (at most 10 s) until it accepts connections.
    ::testing::AssertionResult Start(const std::vector<std::string>& modules = {});
    // Stops the daemon (SIGTERM, then SIGKILL after 5 s) and waits for it.
    void Stop();

    // Runs pactl against the daemon (killed after 10 s); its standard output, or "" on failure.
    std::string Pactl(const std::string& arguments) const;
    // Loads a null sink called name (which brings the source name + ".monitor"); the module's
    // index, or -1.
    int LoadNullSink(const std::string& name) const;
    bool UnloadModule(int index) const;
    // Names of the connected clients, as the server lists them.
    std::vector<std::string> ClientNames() const;

    const std::string& Address() const { return address; }
    const std::string& Directory() const { return directory; }

private:
    std::string directory;
    std::string address;
    pid_t pid = -1;
};

// Points the libpulse clients of this process at a socket where no server listens.
void PointPulseClientsNowhere();

// The process's QCoreApplication, made on first use; call it on the main thread.
void EnsureQtApplication();
// Runs the calling thread's Qt event loop until done() holds or timeout has passed; done().
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Runs the calling thread's Qt event loop for span.
void SpinFor(std::chrono::milliseconds span);

// A fixture for code that listens to devices: the Qt application exists, new windows hear only
// posted messages (not the machine's uevents), and libpulse clients find no server unless the
// test starts one.
class QuietDevicesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Waits on a condition variable for a predicate over data guarded by mutex, at most timeout.
template <class Predicate>
bool WaitFor(std::mutex& mutex, std::condition_variable& changed, std::chrono::milliseconds timeout, Predicate done)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
}

}  // namespace Quolin::Test
