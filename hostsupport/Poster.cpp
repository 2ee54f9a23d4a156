/*
 * The call is queued even from the context's own thread, so Post returns before it runs.
 */
#include "hostsupport/Poster.h"

#include <utility>

namespace Quolin::HostSupport {

void Poster::Post(std::function<void()> call) const
{
    QMetaObject::invokeMethod(&context, std::move(call), Qt::QueuedConnection);
}

}  // namespace Quolin::HostSupport
