#include "platform/win/FakeWindow.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <glog/logging.h>

#include "platform/linux/uevent/UeventMonitor.h"
#include "platform/win/WinUser.h"

namespace Quolin::Util {
namespace {

struct Message {
    unsigned int message;
    unsigned long long wParam;
    long long lParam;
};

std::mutex sourceMutex;
std::string configuredSource;  // guarded by sourceMutex

std::string ChosenSource()
{
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (!configuredSource.empty()) return configuredSource;
    }
    return Linux::UeventMonitor::DefaultSource();
}

}  // namespace

unsigned long long DeviceChangeEventOf(const char* action)
{
    if (action && std::strcmp(action, "add") == 0) return DBT_DEVICEARRIVAL;
    if (action && std::strcmp(action, "remove") == 0) return DBT_DEVICEREMOVECOMPLETE;
    return DBT_DEVNODES_CHANGED;
}

// The Qt side of a window: a QObject on the window's thread that reads the uevent monitor and
// the queue of posted messages, and hands both to the owner while it is open.
class FakeWindow::Window : public QObject {
public:
    explicit Window(FakeWindow* owner) : owner(owner)
    {
        OpenQueue();
        OpenMonitor();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().push_back(this);
    }

    ~Window() override
    {
        Unregister();
        // Each notifier goes before the descriptor it watches.
        queueNotifier.reset();
        if (wakeFd >= 0) close(wakeFd);
        notifier.reset();
        monitor.reset();
    }

    void Enqueue(const Message& message)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(message);
            wake = !wakePosted;
            wakePosted = true;
        }
        if (wake && wakeFd >= 0) {
            const uint64_t one = 1;
            // An eventfd write cannot block or fail short; a full counter would already wake.
            [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof(one));
        }
    }

    static void EnqueueToAll(const Message& message)
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        for (Window* window : Registry()) window->Enqueue(message);
    }

    void Close()
    {
        Unregister();
        std::lock_guard<std::recursive_mutex> lock(dispatchMutex);
        owner = nullptr;
    }

    // Window's thread only. Deletes the window now, or, while a message is being handled (in
    // nested event loops, several), once the outermost of them is over.
    void DeleteWhenIdle()
    {
        if (dispatching > 0) {
            orphaned = true;
        } else {
            delete this;
        }
    }

private:
    static std::mutex& RegistryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // Every open window; guarded by RegistryMutex. A window leaves it before it is deleted, so
    // a broadcast never posts to a window that is going.
    static std::vector<Window*>& Registry()
    {
        static std::vector<Window*> windows;
        return windows;
    }

    void Unregister()
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto& windows = Registry();
        const auto found = std::find(windows.begin(), windows.end(), this);
        if (found != windows.end()) windows.erase(found);
    }

    // Posted messages wait in the queue; an eventfd, read by a notifier on the window's thread,
    // wakes that thread. The poster's thread touches no Qt object.
    void OpenQueue()
    {
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            const int error = errno;
            LOG(ERROR) << "Cannot create the message queue of a window: " << std::strerror(error);
            return;
        }
        queueNotifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
        QObject::connect(queueNotifier.get(), &QSocketNotifier::activated, this, [this] { ReadQueue(); });
    }

    void ReadQueue()
    {
        uint64_t count;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof(count));
        std::vector<Message> messages;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            messages.swap(queue);
            wakePosted = false;
        }
        for (const Message& message : messages) {
            if (!Dispatch(message)) break;
        }
    }

    void OpenMonitor()
    {
        const std::string source = ChosenSource();
        if (source == "none") return;
        try {
            monitor = std::make_unique<Linux::UeventMonitor>(source);
        } catch (const Linux::UeventError& error) {
            LOG(ERROR) << "Cannot open the device event monitor on the \"" << source
                       << "\" source: " << std::strerror(error.code().value());
            return;
        }
        notifier = std::make_unique<QSocketNotifier>(monitor->Fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this] { ReadDevices(); });
    }

    // Every event that has arrived becomes one message; events the kernel dropped, one more.
    void ReadDevices()
    {
        bool open = true;
        const bool overflowed = monitor->Drain([this, &open](const Linux::Uevent& event) {
            open = Dispatch(Message{WM_DEVICECHANGE, DeviceChangeEventOf(event.action), 0});
            return open;
        });
        if (open && overflowed) Dispatch(Message{WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0});
    }

    // Hands a message to the owner; false once the window is closed.
    bool Dispatch(const Message& message)
    {
        std::lock_guard<std::recursive_mutex> lock(dispatchMutex);
        if (!owner) return false;
        // A handler that runs a nested event loop may have further messages handled inside it;
        // a deferred deletion posted meanwhile would run in that loop, under the outer handler.
        ++dispatching;
        struct Leave {
            Window& window;
            ~Leave()
            {
                if (--window.dispatching == 0 && window.orphaned) window.deleteLater();
            }
        } leave{*this};
        owner->OnMessage(message.message, message.wParam, message.lParam);
        return owner != nullptr;
    }

    std::recursive_mutex dispatchMutex;  // held while the owner handles a message
    FakeWindow* owner;                   // guarded by dispatchMutex; null once closed
    int dispatching = 0;                 // window's thread only; messages being handled
    bool orphaned = false;               // window's thread only; owner gone while dispatching
    std::mutex queueMutex;
    std::vector<Message> queue;  // guarded by queueMutex
    bool wakePosted = false;     // guarded by queueMutex; the eventfd has been signalled
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> queueNotifier;
    std::unique_ptr<Linux::UeventMonitor> monitor;  // null when none is open
    std::unique_ptr<QSocketNotifier> notifier;
};

FakeWindow::FakeWindow(Callback callback) : callback(std::move(callback)), window(new Window(this)) {}

FakeWindow::~FakeWindow()
{
    CloseWindow();
    // Qt objects die on their own thread; a window deleted from inside its own message
    // handling goes once that handling is over.
    if (window->thread() == QThread::currentThread()) {
        window->DeleteWhenIdle();
    } else {
        window->deleteLater();
    }
}

void FakeWindow::OnMessage(unsigned int message, unsigned long long wParam, long long lParam)
{
    if (callback) callback(message, wParam, lParam);
}

void FakeWindow::Post(unsigned int message, unsigned long long wParam, long long lParam)
{
    window->Enqueue(Message{message, wParam, lParam});
}

void FakeWindow::Broadcast(unsigned int message, unsigned long long wParam, long long lParam)
{
    Window::EnqueueToAll(Message{message, wParam, lParam});
}

void FakeWindow::SetDeviceEventSource(const std::string& source)
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    configuredSource = source;
}

void FakeWindow::CloseWindow() { window->Close(); }

}  // namespace Quolin::Util
