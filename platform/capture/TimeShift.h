#pragma once
// TimeShift: one recording's time line. Producers stamp frames with the up-time
// (Core::GetUpTime); a TimeShift maps such times onto a line that starts at 0 with the first
// time it is asked about and leaves out the paused stretches. Give the audio and the video
// stream of one recording the same TimeShift and they stay in sync.
//
//   auto timeShift = TimeShift::Create();
//   audioStream->SetTimeShift(timeShift);
//   videoStream->SetTimeShift(timeShift);
//   ...
//   timeShift->Pause();   // frames stamped from now on are dropped
//   timeShift->Resume();  // later frames continue without a gap
//
// Threads: every operation may be called from any thread at once (producers map frame
// times while the host pauses and resumes). Mapping a time after the last pause, the common
// case, takes no lock: every frame of every stream asks.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/capture/Constant.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE TimeShift : public virtual Core::IRefCountable {
public:
    static boost::intrusive_ptr<TimeShift> Create();

    // The time on this time line of a frame stamped time (up-time microseconds), or
    // Constant::NO_VALUE for a time before the origin or inside a pause. The first call
    // makes time the origin. name is the asking stream's, for diagnostics only.
    long long operator()(const long long& time, const std::string& name);

    // Starts a pause at the current up-time; nothing happens when already paused.
    void Pause();
    // Ends the pause at the current up-time; nothing happens when not paused.
    void Resume();
    bool IsPaused() const;

    // The same with the moments given, for callers that keep their own clock.
    void PauseAt(long long upTime);
    void ResumeAt(long long upTime);

private:
    TimeShift() = default;
    ~TimeShift() override = default;

    struct PauseSpan {
        long long begin;
        long long end;  // NO_VALUE while the pause lasts
    };

    // From which time on the answer is time - offset: from the end of the last pause (or the
    // origin) while no pause is open.
    struct FastPath {
        long long from;
        long long offset;
    };
    // Publishes the FastPath of the current state (none while a pause is open). Called under
    // mutex.
    void PublishFastPath();

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    // What the lock-free path reads: the latest of published, or null. Published values are
    // kept until the shift goes, so a reader never sees one freed.
    std::atomic<const FastPath*> fastPath{nullptr};
    std::deque<FastPath> published;  // guarded by mutex

    mutable std::mutex mutex;
    bool hasOrigin = false;            // guarded by mutex
    long long origin = 0;              // guarded by mutex
    std::vector<PauseSpan> pauses;         // guarded by mutex; in time order, at most the last open
};

}  // namespace Quolin::Grabix
