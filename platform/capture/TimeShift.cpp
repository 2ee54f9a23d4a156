#include "platform/capture/TimeShift.h"

#include <algorithm>

#include "platform/foundation/UpTime.h"

namespace Quolin::Grabix {

namespace {

// n / d rounded up, and to the nearest (halves up), for n >= 0 and d > 0; wide enough for
// months of microseconds times a rate's terms.
__int128 CeilDiv(__int128 n, __int128 d) { return (n + d - 1) / d; }
__int128 NearestDiv(__int128 n, __int128 d) { return (2 * n + d) / (2 * d); }

// A first picture that began at most this much before the latest first frame starts the line
// itself, instead of being left out with a frame period of every other member cut off:
// devices started together deliver their first frames microseconds apart. The others then
// begin that little after 0, far less than a picture's period or their own latency.
constexpr long long START_TOGETHER = 1000;  // microseconds

}  // namespace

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
    return MapLocked(upTime);
}

long long TimeShift::MapLocked(long long upTime) const
{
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

TimeShift::Stretch TimeShift::OnLine(long long begin, long long end) const
{
    if (const FastPath* fast = fastPath.load(std::memory_order_acquire); fast && begin >= fast->from) {
        return Stretch{begin, end, begin - fast->offset};
    }

    std::lock_guard<std::mutex> lock(mutex);
    if (!hasOrigin.load(std::memory_order_relaxed)) {
        return held ? Stretch{end, end, Constant::NO_VALUE} : Stretch{begin, end, PENDING};
    }
    long long until = end;
    for (const PauseSpan& pause : pauses) {
        const bool open = pause.end == Constant::NO_VALUE;
        if (!open && pause.end <= begin) continue;
        if (pause.begin <= begin) {
            if (open) return Stretch{end, end, Constant::NO_VALUE};
            begin = pause.end;  // it began inside this pause: from its end on
            continue;
        }
        until = std::min(end, pause.begin);
        break;
    }
    if (begin >= until) return Stretch{end, end, Constant::NO_VALUE};
    return Stretch{begin, until, MapLocked(begin)};
}

int TimeShift::Join()
{
    std::lock_guard<std::mutex> lock(mutex);
    const int id = nextMember++;
    members.push_back(Member{id, false, 0, 0, false, Core::Rational(0)});
    return id;
}

void TimeShift::Leave(int member)
{
    std::lock_guard<std::mutex> lock(mutex);
    members.erase(std::remove_if(members.begin(), members.end(), [member](const Member& m) { return m.id == member; }),
                  members.end());
    if (!hasOrigin.load(std::memory_order_relaxed) && EveryMemberOffered()) FixAtLatestOffer();
}

void TimeShift::OfferFrame(int member, long long time, long long duration, bool whole, const Core::Rational& rate,
                           long long now)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (held || hasOrigin.load(std::memory_order_relaxed)) return;
    for (Member& m : members) {
        if (m.id != member || m.offered) continue;
        m.offered = true;
        m.time = time;
        m.duration = duration;
        m.whole = whole;
        m.rate = rate;
    }
    if (firstOffer == Constant::NO_VALUE) firstOffer = now;
    if (EveryMemberOffered() || now - firstOffer >= START_WAIT) FixAtLatestOffer();
}

void TimeShift::Hold()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!hasOrigin.load(std::memory_order_relaxed)) held = true;
}

void TimeShift::Release()
{
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
}

void TimeShift::StartNow(long long fallback)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (held || hasOrigin.load(std::memory_order_relaxed)) return;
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

void TimeShift::FixAtLatestOffer()
{
    long long start = Constant::NO_VALUE;
    for (const Member& m : members) {
        if (m.offered) start = std::max(start, m.time);
    }
    // A member of whole pictures that began clearly earlier would have its picture at 0 cut
    // short: the line starts with its next picture instead (pictures follow on a grid of the
    // first one's length). With two such members the second one decides, and its pictures are
    // those the pauses keep to.
    for (const Member& m : members) {
        if (!m.offered || !m.whole || m.duration <= 0) continue;
        grid = Grid{m.time, m.duration, m.rate};
        if (m.time >= start) continue;
        if (start - m.time <= START_TOGETHER) {
            start = m.time;
            continue;
        }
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

long long TimeShift::NextPicture(long long upTime) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return NextPictureLocked(upTime);
}

long long TimeShift::NextPictureLocked(long long upTime) const
{
    if (grid.time == Constant::NO_VALUE || upTime <= grid.time) return upTime;
    const __int128 since = upTime - grid.time;
    if (grid.rate.numerator() <= 0 || grid.rate.denominator() <= 0) {
        return grid.time + static_cast<long long>(CeilDiv(since, grid.duration) * grid.duration);
    }
    // Picture k begins k / rate seconds after the first, to the nearest microsecond.
    const __int128 perSecond = grid.rate.numerator();
    const __int128 micros = 1'000'000 * static_cast<__int128>(grid.rate.denominator());
    __int128 picture = CeilDiv(since * perSecond, micros);
    long long begins = grid.time + static_cast<long long>(NearestDiv(picture * micros, perSecond));
    if (begins < upTime) begins = grid.time + static_cast<long long>(NearestDiv(++picture * micros, perSecond));
    return begins;
}

void TimeShift::Pause()
{
    std::lock_guard<std::mutex> lock(mutex);
    PauseLocked(NextPictureLocked(Core::GetUpTime()));
}

void TimeShift::Resume()
{
    std::lock_guard<std::mutex> lock(mutex);
    ResumeLocked(NextPictureLocked(Core::GetUpTime()));
}

void TimeShift::PauseAt(long long upTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    PauseLocked(upTime);
}

void TimeShift::ResumeAt(long long upTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    ResumeLocked(upTime);
}

void TimeShift::PauseLocked(long long upTime)
{
    if (!pauses.empty() && pauses.back().end == Constant::NO_VALUE) return;
    // A clock that is not the up-time could go back; keep the pauses in order.
    if (!pauses.empty()) upTime = std::max(upTime, pauses.back().end);
    pauses.push_back(PauseSpan{upTime, Constant::NO_VALUE});
    PublishFastPath();
}

void TimeShift::ResumeLocked(long long upTime)
{
    if (pauses.empty() || pauses.back().end != Constant::NO_VALUE) return;
    if (upTime <= pauses.back().begin) {
        pauses.pop_back();  // no time left out: nothing to take off
    } else {
        pauses.back().end = upTime;
    }
    PublishFastPath();
}

long long TimeShift::PausedTime() const
{
    const long long now = Core::GetUpTime();
    std::lock_guard<std::mutex> lock(mutex);
    long long paused = 0;
    for (const PauseSpan& pause : pauses) {
        const long long begin = hasOrigin.load(std::memory_order_relaxed) ? std::max(pause.begin, origin) : pause.begin;
        const long long end = pause.end == Constant::NO_VALUE ? now : pause.end;
        if (end > begin) paused += end - begin;
    }
    return paused;
}

std::vector<long long> TimeShift::Seams() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<long long> seams;
    if (!hasOrigin.load(std::memory_order_relaxed)) return seams;
    long long pausedBefore = 0;
    for (const PauseSpan& pause : pauses) {
        const long long begin = std::max(pause.begin, origin);
        if (pause.end != Constant::NO_VALUE && pause.end <= begin) continue;  // over before the origin
        seams.push_back(begin - origin - pausedBefore);
        if (pause.end != Constant::NO_VALUE) pausedBefore += pause.end - begin;
    }
    return seams;
}

bool TimeShift::IsPaused() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !pauses.empty() && pauses.back().end == Constant::NO_VALUE;
}

}  // namespace Quolin::Grabix
