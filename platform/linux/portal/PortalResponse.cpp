#include "platform/linux/portal/PortalResponse.h"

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

void PortalResponse::Expect()
{
    std::lock_guard<std::mutex> lock(mutex);
    answer.reset();
}

std::optional<PortalResponse::Answer> PortalResponse::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait_until(lock, deadline, [this] { return answer.has_value(); });
    return answer;
}

void PortalResponse::Response(unsigned int code, const QVariantMap& results)
{
    std::lock_guard<std::mutex> lock(mutex);
    answer = Answer{code, results};
    answered.notify_all();
}

}  // namespace Quolin::Linux
