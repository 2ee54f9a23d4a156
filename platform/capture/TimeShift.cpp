#include "platform/capture/TimeShift.h"

#include <algorithm>

#include "platform/foundation/UpTime.h"

namespace Quolin::Grabix {

boost::intrusive_ptr<TimeShift> TimeShift::Create() { return new TimeShift(); }

long long TimeShift::operator()(const long long& time, const std::string& /*name*/)
{
    if (time == Constant::NO_VALUE) return Constant::NO_VALUE;
    if (const FastPath* fast = fastPath.load(std::memory_order_acquire); fast && time >= fast->from) {
        return time - fast->offset;
    }

    std::lock_guard<std::mutex> lock(mutex);
    if (!hasOrigin) {
        hasOrigin = true;
        origin = time;
        PublishFastPath();
    }
    if (time < origin) return Constant::NO_VALUE;

    long long pausedBefore = 0;
    for (const PauseSpan& pause : pauses) {
        if (time < pause.begin) break;
        if (pause.end == Constant::NO_VALUE || time < pause.end) return Constant::NO_VALUE;
        // Only the part of a pause after the origin takes time off the line.
        const long long begin = std::max(pause.begin, origin);
        if (pause.end > begin) pausedBefore += pause.end - begin;
    }
    return time - origin - pausedBefore;
}

void TimeShift::PublishFastPath()
{
    if (!hasOrigin || (!pauses.empty() && pauses.back().end == Constant::NO_VALUE)) {
        fastPath.store(nullptr, std::memory_order_release);
        return;
    }
    long long from = origin;
    long long paused = 0;
    for (const PauseSpan& pause : pauses) {
        const long long begin = std::max(pause.begin, origin);
        if (pause.end > begin) paused += pause.end - begin;
        from = std::max(from, pause.end);
    }
    published.push_back(FastPath{from, origin + paused});
    fastPath.store(&published.back(), std::memory_order_release);
}

void TimeShift::Pause() { PauseAt(Core::GetUpTime()); }

void TimeShift::Resume() { ResumeAt(Core::GetUpTime()); }

void TimeShift::PauseAt(long long upTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!pauses.empty() && pauses.back().end == Constant::NO_VALUE) return;
    // A clock that is not the up-time could go back; keep the pauses in order.
    if (!pauses.empty()) upTime = std::max(upTime, pauses.back().end);
    pauses.push_back(PauseSpan{upTime, Constant::NO_VALUE});
    PublishFastPath();
}

void TimeShift::ResumeAt(long long upTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pauses.empty() || pauses.back().end != Constant::NO_VALUE) return;
    pauses.back().end = std::max(upTime, pauses.back().begin);
    PublishFastPath();
}

bool TimeShift::IsPaused() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !pauses.empty() && pauses.back().end == Constant::NO_VALUE;
}

}  // namespace Quolin::Grabix
