#pragma once
// The sources of a PulseAudio server (PipeWire's pulse server too), listed once or watched.
//
//   PulseSourceWatch watch([&] { wake(); });   // connects; lists; then follows changes
//   watch.WaitListed(std::chrono::seconds(2));
//   for (const PulseSource& source : watch.Sources()) ...
//
// The server is the one the environment names (PULSE_SERVER, or the user's runtime
// directory); no server is started. The connection is the Linux layer's PulseConnection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/pulse/PulseConnection.h"

namespace Quolin::Backend {

struct PulseSource {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorOf;  // the sink whose sound it is, for a monitor source; else ""
};

// What the server names as its defaults: where a program records from, and where it plays to.
struct PulseDefaults {
    std::string source;  // "" when it names none
    std::string sink;
};

// The sources present now, in index order; empty when no server answers within timeout.
std::vector<PulseSource> ListPulseSources(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The sources and the defaults; answered is false when no server answers within timeout.
struct PulseServer {
    bool answered = false;
    std::vector<PulseSource> sources;
    PulseDefaults defaults;

    // The default source, or the monitor of the default sink (the desktop's sound); null when
    // the server names none, or it is not among the sources.
    const PulseSource* DefaultSource() const;
    const PulseSource* DesktopSource() const;
};
PulseServer AskPulseServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Keeps a connection to the server and a list of its sources. When the server goes away
// its sources count as gone and the watch reconnects every second; the sources it then
// finds count as new.
//
// Threads: Sources and WaitListed may be called from any thread. onChange runs on
// PulseAudio's main-loop thread with its lock held: it must return quickly and must not
// call into this watch except Sources (a wake-up of another thread is what it is for).
class PulseSourceWatch final : private Linux::PulseConnection::Listener {
public:
    explicit PulseSourceWatch(std::function<void()> onChange);
    // Returns when no onChange runs and none will start.
    ~PulseSourceWatch();
    PulseSourceWatch(const PulseSourceWatch&) = delete;
    PulseSourceWatch& operator=(const PulseSourceWatch&) = delete;

    // Waits until the first listing is complete or the first connection failed; false on
    // time-out.
    bool WaitListed(std::chrono::milliseconds timeout);
    std::vector<PulseSource> Sources() const;
    // The server's defaults, as of the last listing (they follow its changes).
    PulseDefaults Defaults() const;
    // Whether a server answered the last listing.
    bool Answered() const;

private:
    // Main-loop thread, lock held.
    void OnConnected(pa_context* context) override;
    void OnDisconnected(const std::string& why) override;
    void OnSourceInfo(const PulseSource* source, bool last);
    void OnSourceEvent(pa_context* context, bool removed, uint32_t index);
    void AskDefaults(pa_context* context);
    void OnDefaults(const PulseDefaults& defaults);
    // The listing is complete once the sources and the defaults are in (or the connection failed).
    void MarkListed();
    void MarkPart(bool& part);
    void Changed();

    const std::function<void()> onChange;

    mutable std::mutex mutex;
    std::condition_variable listedChanged;
    bool listed = false;                      // guarded by mutex
    bool sourcesListed = false;               // guarded by mutex: of this connection
    bool defaultsKnown = false;               // guarded by mutex: of this connection
    bool answered = false;                    // guarded by mutex
    std::map<uint32_t, PulseSource> sources;  // guarded by mutex
    PulseDefaults defaults;                   // guarded by mutex

    // Last: it goes first, and no callback runs once it has gone.
    Linux::PulseConnection connection{*this, "capture-backend"};
};

}  // namespace Quolin::Backend
