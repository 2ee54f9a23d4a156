#pragma once
// Util::FakeWindow: a hidden window that receives window messages on the thread that made it.
//
// It hears the messages the system sends to every window unasked: each device event of the
// kernel (a uevent, read through the Linux layer's UeventMonitor) arrives as one
// WM_DEVICECHANGE, with wParam DBT_DEVICEARRIVAL for an added device, DBT_DEVICEREMOVECOMPLETE
// for a removed one and DBT_DEVNODES_CHANGED for any other action, and lParam 0. Every device
// counts, whatever its subsystem. Messages can also be posted to one window (Post) or to every
// window (Broadcast).
//
//   class Listener : private Util::FakeWindow {
//   public:
//       Listener() : FakeWindow(nullptr) {}
//       ~Listener() override { CloseWindow(); }
//       void OnMessage(unsigned int message, unsigned long long, long long) override { ... }
//   };
//
// THREADS
// The constructing thread must run a Qt event loop: messages reach OnMessage there, one at a
// time, while the loop runs, and never while it does not. Post and Broadcast may be called from
// any thread. The window should be destroyed on its own thread; destroyed on another, it waits
// for a message being handled, and its Qt objects go later on their own thread.
//
// A class that overrides OnMessage calls CloseWindow first in its destructor: from then on no
// message reaches it, and a message being handled on another thread has been handled.
//
// DEVICE EVENTS
// The window reads udevd's "udev" netlink source when udevd runs (/run/udev/control exists),
// otherwise the kernel's own "kernel" source, which needs no udevd. If the monitor cannot be
// opened, the window logs one ERROR line and still receives posted messages. A burst of events
// that overflowed the socket is reported as one further DBT_DEVNODES_CHANGED, so that no change
// goes unheard.

#include <functional>
#include <string>

namespace Quolin::Util {

class FakeWindow {
public:
    using Callback = std::function<void(unsigned int message, unsigned long long wParam, long long lParam)>;

    // Creates the window on the calling thread. callback, if set, receives every message that
    // OnMessage is not overridden to handle.
    explicit FakeWindow(Callback callback);
    virtual ~FakeWindow();
    FakeWindow(const FakeWindow&) = delete;
    FakeWindow& operator=(const FakeWindow&) = delete;

    // Called on the window's thread for each message that reaches the window.
    virtual void OnMessage(unsigned int message, unsigned long long wParam, long long lParam);

    // Queues a message to this window. Any thread.
    void Post(unsigned int message, unsigned long long wParam, long long lParam);
    // Queues a message to every window that exists when it is called. Any thread.
    static void Broadcast(unsigned int message, unsigned long long wParam, long long lParam);

    // Which uevent source windows made from now on read: "" chooses as above, "udev" or "kernel"
    // forces that netlink source, "none" opens no monitor (such windows hear posted messages
    // only); any other name cannot be opened. For tests that must not hear the machine's devices.
    static void SetDeviceEventSource(const std::string& source);

protected:
    // Stops delivery: no message reaches OnMessage afterwards. Waits for a message being handled
    // on another thread; called inside OnMessage, it lets that call finish. Idempotent.
    void CloseWindow();

private:
    class Window;
    Callback callback;
    Window* window;  // owned; a QObject that lives on the constructing thread
};

// The wParam of WM_DEVICECHANGE for a uevent action ("add", "remove", ...; null counts as other).
unsigned long long DeviceChangeEventOf(const char* action);

}  // namespace Quolin::Util
