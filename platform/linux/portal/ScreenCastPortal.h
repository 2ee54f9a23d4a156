#pragma once
// ScreenCastPortal: one screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast
// on the session bus), the way a sandboxed or Wayland application records the screen.
//
// A back-end session makes one when it opens the screen: Start runs the whole handshake
// (CreateSession, SelectSources for one monitor, Start), in which the desktop may ask the user
// what to share; OpenPipeWireRemote then hands over the PipeWire socket on which the chosen
// monitor is the node Stream().nodeId, for PipeWireStream. The session lasts as long as the
// object; the stream's node goes away when it closes.
//
//   ScreenCastPortal portal({});                       // connects to the bus; throws PortalError
//   portal.Start();                                    // throws PortalError
//   PipeWireStream stream(PipeWireMedia::Video,
//                         PipeWireTarget::Remote(portal.OpenPipeWireRemote(), portal.Stream().nodeId), &reader);
//   SaveSomewhere(portal.RestoreToken());               // next time: Options::restoreToken
//   portal.Interrupt();                                // from any thread: a wait under way ends now
//
// WAITING
// Every answer of the portal is waited for at most Options::timeout: a portal that does not
// answer (its process stopped, hung on its back end) fails with Timeout, "The desktop portal
// did not answer Start within 30 s". Interrupt ends a wait at once (Interrupted).
//
// PERMISSION
// With persistMode Persistent (the default, where the portal has version 4 or later) the portal
// returns a restore token with the grant; a later session passing it back as restoreToken starts
// without asking the user again, also in a later process. The token names the user's grant: keep
// it like a setting, not in logs.
//
// THREADS
// A QCoreApplication must exist. Construct, call and destroy from any thread: Start and
// OpenPipeWireRemote block until the portal answers, while the user chooses in a dialog too (at
// most Options::timeout each answer), so call them from a thread that may wait (a back-end
// session's device thread), not from the thread whose event loop the host's interface runs on.
// The portal's answers are received on a thread of the object's own, so the caller's thread
// needs no event loop. One thread at a time per object, but for Interrupt, which any thread may
// call at any time before the object is destroyed. Destroying closes the session: it waits for
// the portal at most 5 s, and not at all after Interrupt or a portal that did not answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Quolin::Linux {

class PortalError : public std::runtime_error {
public:
    enum class Reason {
        NoBus,        // no session bus to connect to
        NoPortal,     // nothing answers as org.freedesktop.portal.Desktop
        Unsupported,  // no ScreenCast interface, or it cannot cast a monitor
        Cancelled,    // the user (or the desktop's policy) refused: response 1
        Failed,       // the portal could not do it: response 2, or a D-Bus error
        Timeout,      // no answer within Options::timeout
        Interrupted,  // Interrupt ended the wait
    };

    PortalError(Reason reason, const std::string& message) : std::runtime_error(message), reason(reason) {}
    Reason GetReason() const noexcept { return reason; }

private:
    Reason reason;
};

class ScreenCastPortal {
public:
    enum class PersistMode : uint32_t { None = 0, Transient = 1, Persistent = 2 };

    struct Options {
        // The bus to talk on; "" is the session bus of DBUS_SESSION_BUS_ADDRESS.
        std::string busAddress;
        PersistMode persistMode = PersistMode::Persistent;
        // A token from an earlier session's RestoreToken(), to start without asking again.
        std::string restoreToken;
        // How long each answer may take, the user's choice included.
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
    };

    // The monitor being cast.
    struct CastStream {
        uint32_t nodeId = 0;  // the node on the remote of OpenPipeWireRemote
        int width = 0;        // the monitor's size as the portal reports it, 0 if it does not
        int height = 0;
    };

    // Connects to the bus; throws PortalError (NoBus), whose message says what failed in one line.
    explicit ScreenCastPortal(Options options);
    // Runs the handshake, once; throws PortalError, whose message says what failed in one line.
    void Start();
    // Ends the wait of Start or OpenPipeWireRemote at once, and every later one: they throw
    // PortalError (Interrupted). Any thread.
    void Interrupt();
    // Whether a screen could be cast, without asking the user anything: the portal answers on
    // the bus within timeout and can cast a monitor. Returns the interface's version; throws
    // PortalError (NoBus, NoPortal, Unsupported, Timeout) as Start would before it asks. Any
    // thread.
    static uint32_t Probe(const std::string& busAddress, std::chrono::milliseconds timeout);
    // Closes the portal's session.
    ~ScreenCastPortal();
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    const CastStream& Stream() const noexcept { return stream; }
    // The token that restores this grant, or "" when the portal gave none.
    const std::string& RestoreToken() const noexcept { return restoreToken; }
    // The portal's version of the ScreenCast interface.
    uint32_t Version() const noexcept { return version; }

    // A new socket connected to PipeWire, on which the cast stream's node is visible; owned by
    // the caller (PipeWireTarget::Remote takes it over). Throws PortalError.
    int OpenPipeWireRemote();

private:
    class Connection;
    const Options options;
    std::unique_ptr<Connection> connection;
    bool started = false;
    CastStream stream;
    std::string restoreToken;
    uint32_t version = 0;
};

}  // namespace Quolin::Linux
