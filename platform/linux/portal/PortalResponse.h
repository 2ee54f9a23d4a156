#pragma once
// The answer to one portal request (the Response signal of its org.freedesktop.portal.Request),
// received on the thread that this object lives on and handed to a thread that waits for it.
// Private to ScreenCastPortal.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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

    // The waiting thread, before it sends the request: forgets the previous answer.
    void Expect();
    // The waiting thread: the answer, or nothing once deadline has passed.
    std::optional<Answer> WaitUntil(std::chrono::steady_clock::time_point deadline);

public Q_SLOTS:
    // This object's thread, from QtDBus.
    void Response(unsigned int code, const QVariantMap& results);

private:
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;  // guarded by mutex
};

}  // namespace Quolin::Linux
