#pragma once
// PulseEndpointWatch: the sinks and sources of the PulseAudio server (its endpoints), by name,
// followed as they come, change and go. The audio endpoint enumerator (IMMDeviceEnumerator) is a
// thin layer over it.
//
//   class Reporter : public PulseEndpointWatch::Listener { ... };
//   PulseEndpointWatch watch(reporter);                 // throws PulseError
//   if (!watch.Start(std::chrono::seconds(2))) ...;     // no server answered
//   { PulseConnection::Lock lock(watch.Connection()); ... }   // no report under way meanwhile
//
// Once started it follows its server: if the server goes away, every endpoint it knew is reported
// removed, and it looks for a server again twice a second; every endpoint the server it then
// finds has is reported added.
//
// THREADS
// The listener is called on the watch's loop thread with the loop's lock held, one call at a
// time: taking PulseConnection::Lock on the connection waits for a call under way. Start from any
// thread but the loop's; the destructor off the loop's thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/linux/pulse/PulseConnection.h"

namespace Quolin::Linux {

class PulseEndpointWatch final : private PulseConnection::Listener {
public:
    // Available, or with the port it uses unplugged (headphones pulled out).
    enum class State { Active, Unplugged };

    class Listener {
    public:
        virtual void OnEndpointAdded(const std::string& name, State state) = 0;
        // Any change the server reports of an endpoint; state is its state now.
        virtual void OnEndpointChanged(const std::string& name, State state) = 0;
        // name is "" for an endpoint removed before its name was learnt.
        virtual void OnEndpointRemoved(const std::string& name) = 0;

    protected:
        ~Listener() = default;
    };

    explicit PulseEndpointWatch(Listener& listener);
    ~PulseEndpointWatch();

    // Connects (never starting a server) and waits until the server has listed its endpoints,
    // which are not reported. false when no server answered by then: the watch stays without a
    // connection and reports nothing.
    bool Start(std::chrono::microseconds timeout);

    const PulseConnection& Connection() const { return connection; }

private:
    enum class Facility { Sink, Source };
    // What a name query was made for: learning the name only, or also reporting the endpoint.
    enum class Reason { Learn, Added, Changed };

    void OnConnected(pa_context* context) override;
    void OnDisconnected(const std::string& why) override;

    template <Facility F, class Info, bool reportAdded>
    static void OnListed(pa_context*, const Info* info, int eol, void* userdata);
    template <Facility F, class Info, Reason R>
    static void OnQueried(pa_context*, const Info* info, int eol, void* userdata);
    void OnEvent(pa_context* context, unsigned facility, unsigned kind, uint32_t index);
    void SyncStepDone();
    void Learn(Facility facility, uint32_t index, const char* name, Reason reason, State state);
    void Forget(std::map<uint32_t, std::string>& known, uint32_t index);
    void ForgetAll(std::map<uint32_t, std::string>& known);

    Listener& listener;
    bool connected = false;                  // guarded by the loop lock; context ready
    bool started = false;                    // guarded by the loop lock; first listing done
    bool startFailed = false;                // guarded by the loop lock
    int syncSteps = 0;                       // guarded by the loop lock
    std::map<uint32_t, std::string> sinks;   // guarded by the loop lock; index -> name
    std::map<uint32_t, std::string> sources;  // guarded by the loop lock; index -> name
    PulseConnection connection;              // last: it goes first, and with it every callback
};

}  // namespace Quolin::Linux
