#pragma once
// What the desktop portal answers one portal session: the replies to its method calls and the
// Response signal of its requests (org.freedesktop.portal.Request), received on the thread that
// this object lives on and handed to the thread that waits for them. Private to
// ScreenCastPortal.
//
//   const unsigned call = answers.Send(bus, message, limit);   // sent from the object's thread
//   const std::optional<QDBusMessage> reply = answers.WaitForReply(call, deadline);
//   if (!reply && answers.Interrupted()) ...     // Interrupt, from any thread, ends every wait
//
// Threads: Send, Expect and the waits on the one waiting thread; the slots on this object's
// thread; Interrupt and Interrupted on any. What crosses between the threads goes under the
// object's own lock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

namespace Quolin::Linux {

class PortalResponse : public QObject {
    Q_OBJECT

public:
    struct Answer {
        unsigned int code = 0;  // 0 success, 1 cancelled by the user, 2 anything else
        QVariantMap results;
    };

    // Any thread, once this object's thread has ended (after Retire).
    ~PortalResponse() override;
    // This object's thread, as it ends: nothing reaches the object there after this.
    void Retire();

    // The waiting thread: has this object's thread send message on bus (QtDBus giving up
    // after busLimit ms), and returns the number of the call. A reply to an earlier call that
    // comes late is let go.
    unsigned Send(const QDBusConnection& bus, const QDBusMessage& message, int busLimit);
    // The waiting thread: the reply (or error) to the call, or nothing once deadline has
    // passed or after Interrupt.
    std::optional<QDBusMessage> WaitForReply(unsigned call, std::chrono::steady_clock::time_point deadline);

    // The waiting thread, before it sends the request: forgets the previous answer.
    void Expect();
    // The waiting thread: the answer, or nothing once deadline has passed or after Interrupt.
    std::optional<Answer> WaitUntil(std::chrono::steady_clock::time_point deadline);

    // Any thread: every wait, under way or to come, returns nothing at once.
    void Interrupt();
    bool Interrupted() const;

public Q_SLOTS:
    // This object's thread, from QtDBus.
    void Response(unsigned int code, const QVariantMap& results);
    // This object's thread: sends the call Send left, so that its reply comes here.
    void SendPending();

private:
    // This object's thread: the reply to the call numbered call.
    void Replied(unsigned call, const QDBusMessage& reply);

    struct Pending {
        QDBusConnection bus;
        QDBusMessage message;
        int busLimit = 0;
        unsigned call = 0;
    };

    mutable std::mutex mutex;
    std::condition_variable answered;  // with mutex: a reply, an answer, or Interrupt
    std::optional<Answer> answer;      // guarded by mutex
    unsigned expectedCall = 0;         // guarded by mutex
    std::optional<Pending> pending;    // guarded by mutex: a call to send
    std::optional<QDBusMessage> reply;  // guarded by mutex: the expected call's
    bool interrupted = false;          // guarded by mutex
};

}  // namespace Quolin::Linux
