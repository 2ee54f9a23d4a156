#include "platform/capture/TimeShift.h"

#include <algorithm>

#include "platform/foundation/UpTime.h"

namespace Quolin::Grabix {

boost::intrusive_ptr<TimeShift> TimeShift::Create() { return new TimeShift(); }

long long TimeShift::operator()(const long long& time, const std::string& /*name*/)
{
    if (time == Constant::NO_VALUE) return Constant::NO_VALUE;
    if (!HasOrigin()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!hasOrigin.load(std::memory_order_relaxed)) FixOrigin(time);
    }
    const long long shifted = Map(time);
    return shifted < 0 ? Constant::NO_VALUE : shifted;
}

long long TimeShift::Map(long long upTime) const
{
    if (upTime == Constant::NO_VALUE) return Constant::NO_VALUE;
    if (const FastPath* fast = fastPath.load(std::memory_order_acquire); fast && upTime >= fast->from) {
        return upTime - fast->offset;
    }

    std::lock_guard<std::mutex> lock(mutex);
    if (!hasOrigin.load(std::memory_order_relaxed)) return PENDING;
    if (upTime < origin) return upTime - origin;

    long long pausedBefore = 0;
    for (const PauseSpan& pause : pauses) {
        if (upTime < pause.begin) break;
        if (pause.end == Constant::NO_VALUE || upTime < pause.end) return Constant::NO_VALUE;
        // Only the part of a pause after the origin takes time off the line.
        const long long begin = std::max(pause.begin, origin);
        if (pause.end > begin) pausedBefore += pause.end - begin;
    }
    return upTime - origin - pausedBefore;
}

int TimeShift::Join()
{
    std::lock_guard<std::mutex> lock(mutex);
    const int id = nextMember++;
    members.push_back(Member{id, false, 0, 0, false});
    return id;
}

void TimeShift::Leave(int member)
{
    std::lock_guard<std::mutex> lock(mutex);
    members.erase(std::remove_if(members.begin(), members.end(), [member](const Member& m) { return m.id == member; }),
                  members.end());
    StartIfReady();
}

void TimeShift::OfferFirstFrame(int member, long long time, long long duration, bool whole)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (hasOrigin.load(std::memory_order_relaxed)) return;
    for (Member& m : members) {
        if (m.id != member || m.offered) continue;
        m.offered = true;
        m.time = time;
        m.duration = duration;
        m.whole = whole;
    }
    StartIfReady();
}

bool TimeShift::RequestStart()
{
    if (HasOrigin()) return true;
    std::lock_guard<std::mutex> lock(mutex);
    startRequested = true;
    StartIfReady();
    return hasOrigin.load(std::memory_order_relaxed);
}

void TimeShift::StartNow(long long fallback)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (hasOrigin.load(std::memory_order_relaxed)) return;
    const bool anyOffered =
        std::any_of(members.begin(), members.end(), [](const Member& m) { return m.offered; });
    if (anyOffered) {
        FixAtLatestOffer();
    } else {
        FixOrigin(fallback);
    }
}

bool TimeShift::EveryMemberOffered() const
{
    return !members.empty() && std::all_of(members.begin(), members.end(), [](const Member& m) { return m.offered; });
}

void TimeShift::StartIfReady()
{
    if (startRequested && !hasOrigin.load(std::memory_order_relaxed) && EveryMemberOffered()) FixAtLatestOffer();
}

void TimeShift::FixAtLatestOffer()
{
    long long start = Constant::NO_VALUE;
    for (const Member& m : members) {
        if (m.offered) start = std::max(start, m.time);
    }
    // A member of whole pictures that began earlier would have its picture at 0 cut short:
    // the line starts with its next picture instead (pictures follow on a grid of the first
    // one's length). With two such members the second one decides.
    for (const Member& m : members) {
        if (!m.offered || !m.whole || m.duration <= 0 || m.time >= start) continue;
        const long long periods = (start - m.time + m.duration - 1) / m.duration;
        start = m.time + periods * m.duration;
    }
    FixOrigin(start);
}

void TimeShift::FixOrigin(long long upTime)
{
    origin = upTime;
    hasOrigin.store(true, std::memory_order_release);
    PublishFastPath();
}

void TimeShift::PublishFastPath()
{
    if (!hasOrigin.load(std::memory_order_relaxed) || (!pauses.empty() && pauses.back().end == Constant::NO_VALUE)) {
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
