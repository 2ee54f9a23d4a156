#include "platform/linux/portal/PortalResponse.h"

#include <QDBusPendingCallWatcher>

namespace Quolin::Linux {

// Retire and the destructor take the lock so that what the object's thread did with it is seen
// to come before its destruction on another thread (the ending thread hands over through Qt,
// which thread checkers cannot follow).
PortalResponse::~PortalResponse()
{
    std::lock_guard<std::mutex> lock(mutex);
}

void PortalResponse::Retire()
{
    std::lock_guard<std::mutex> lock(mutex);
}

unsigned PortalResponse::Send(const QDBusConnection& bus, const QDBusMessage& message, int busLimit)
{
    unsigned call;
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply.reset();
        call = ++expectedCall;
        pending = Pending{bus, message, busLimit, call};
    }
    // By name: the call's data crosses under the lock, not inside Qt's event.
    QMetaObject::invokeMethod(this, "SendPending", Qt::QueuedConnection);
    return call;
}

void PortalResponse::SendPending()
{
    std::optional<Pending> sending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sending.swap(pending);
    }
    if (!sending) return;
    // The watcher hands the reply over on the thread it was made on: this one.
    auto* watcher = new QDBusPendingCallWatcher(sending->bus.asyncCall(sending->message, sending->busLimit), this);
    const unsigned call = sending->call;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, call](QDBusPendingCallWatcher* finished) {
        Replied(call, finished->reply());
        finished->deleteLater();
    });
}

void PortalResponse::Replied(unsigned call, const QDBusMessage& message)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (call != expectedCall) return;
    reply = message;
    answered.notify_all();
}

std::optional<QDBusMessage> PortalResponse::WaitForReply(unsigned call, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait_until(lock, deadline, [&] { return interrupted || (call == expectedCall && reply); });
    if (interrupted || call != expectedCall) return std::nullopt;
    return reply;
}

void PortalResponse::Expect()
{
    std::lock_guard<std::mutex> lock(mutex);
    answer.reset();
}

std::optional<PortalResponse::Answer> PortalResponse::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait_until(lock, deadline, [this] { return interrupted || answer.has_value(); });
    if (interrupted) return std::nullopt;
    return answer;
}

void PortalResponse::Interrupt()
{
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    answered.notify_all();
}

bool PortalResponse::Interrupted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return interrupted;
}

void PortalResponse::Response(unsigned int code, const QVariantMap& results)
{
    std::lock_guard<std::mutex> lock(mutex);
    answer = Answer{code, results};
    answered.notify_all();
}

}  // namespace Quolin::Linux
