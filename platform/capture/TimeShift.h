#pragma once
// TimeShift: one recording's time line. Producers stamp frames with the up-time
// (Core::GetUpTime); a TimeShift maps such times onto a line that starts at 0 at its origin
// and leaves out the paused stretches. Give the audio and the video stream of one recording
// the same TimeShift and they stay in sync.
//
//   auto timeShift = TimeShift::Create();
//   audioStream->SetTimeShift(timeShift);   // each joins the line: both start at 0 together
//   videoStream->SetTimeShift(timeShift);
//   ...                                     // then the consumer begins to read
//   timeShift->Pause();   // frames stamped from the next picture on are dropped
//   timeShift->Resume();  // later frames continue without a gap
//
// Where the line starts. The streams that share a line join it before they are read (join
// them all before their frames flow, as from inside the session's started report, or those
// that join later begin after 0; streams of sessions that start one after another join a line
// held until the last has started: Hold). A line with one member starts with its first frame: that
// frame's start is 0. With several, the origin waits for the first frame of every member and
// is fixed as soon as the last of them comes, at the latest of those first frames, so that
// every member begins at 0 on the same instant, however far apart the devices delivered: each
// member cuts or drops what it has from before the origin. A member whose frames are whole
// pictures (they cannot be cut) and whose first picture began earlier moves the origin on to
// the start of its next picture, so that the picture at 0 lasts its full period and the sound
// is cut there instead; a picture that began at most a millisecond earlier, as devices
// started together deliver, starts the line itself, and the others begin that little after
// 0. The wait is bounded: once a member offers a frame START_WAIT after the first frame was
// offered (by the up-time of the offers), the origin is fixed without the members that have
// delivered nothing (their frames then begin later than 0); so does StartNow (a stream whose
// queue is full, a reader that has waited too long). Nothing waits for a reader. A line nobody joined (the plain
// operator() use) takes the first time asked as its origin.
//
// Pauses. Pause and Resume keep to the pictures of the line (those of the member of whole
// frames that placed the origin: its first picture and its rate): a pause begins and ends
// where a picture begins, the first such moment from the call on, so that the pictures on
// either side of it follow one another at their rate; the streams cut the sound to the sample
// at the same moments, so that it stays with them. Without pictures (or before the origin) a
// pause begins and ends at the call. PauseAt and ResumeAt take the moment as given.
//
// A frame's time: the up-time t maps to t - origin - (the paused time between the origin and
// t). Map answers negative values for times before the origin, so that a member can keep the
// part of a frame that reaches over it; operator() answers NO_VALUE for them. A frame that
// reaches into a pause, or out of one, keeps its part on the line (OnLine).
//
// Threads: every operation may be called from any thread at once (producers map frame
// times while the host pauses and resumes and readers ask for the start). Mapping a time
// after the origin and the last pause, the common case, takes no lock: every frame of every
// stream asks. No operation calls out, so callers may hold their own locks.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Rational.h"
#include "platform/capture/Constant.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE TimeShift : public virtual Core::IRefCountable {
public:
    // What Map answers while the origin is not fixed yet.
    static constexpr long long PENDING = Constant::NO_VALUE + 1;

    // A new line, without members or origin, holding the one reference of the result.
    static boost::intrusive_ptr<TimeShift> Create();

    // The time on this time line of a frame stamped time (up-time microseconds), or
    // Constant::NO_VALUE for a time before the origin or inside a pause. Without an origin,
    // time becomes the origin (members or not). name is the asking stream's, for diagnostics
    // only.
    long long operator()(const long long& time, const std::string& name);

    // The time on this time line of upTime, fixing nothing: negative before the origin,
    // Constant::NO_VALUE inside a pause, PENDING while there is no origin.
    long long Map(long long upTime) const;
    // Whether the origin is fixed: the line has started.
    bool HasOrigin() const { return hasOrigin.load(std::memory_order_acquire); }

    // The first stretch of a frame that lies on the line.
    struct Stretch {
        long long begin;  // up-time
        long long end;    // up-time
        long long at;     // begin on the line (as Map), or NO_VALUE: nothing of it lies on the line
    };
    // The first stretch of [begin, end) (up-time) outside every pause, and where it begins on
    // the line: the whole when no pause touches it (PENDING while there is no origin); up to
    // the pause it reaches into; from the end of the pause it began in. at is NO_VALUE when
    // nothing of it lies outside the pauses so far (an open pause counts as never ending).
    Stretch OnLine(long long begin, long long end) const;

    // How long the start waits for members that deliver nothing (us).
    static constexpr long long START_WAIT = 500'000;

    // A stream that starts with this line: the origin waits for its first frame. The
    // answer names the member in the calls below.
    int Join();
    // The member no longer shares the line (its stream goes or takes another line); the start
    // no longer waits for it.
    void Leave(int member);
    // A frame of the member while the line has no origin, [time, time + duration) in
    // up-time, offered at the up-time now; whole: its frames cannot be cut (pictures), and
    // come at rate a second (0: unknown; each lasts duration). A member's first offer is its
    // first frame; a later one tells, by now, how long the line has waited. Nothing once the
    // origin is fixed.
    void OfferFrame(int member, long long time, long long duration, bool whole, const Core::Rational& rate,
                    long long now);
    // Fixes the origin now if it is not: at the latest first frame offered, not waiting for
    // the members that have offered none, or at fallback (an up-time) when none has. Nothing
    // while the start is held.
    void StartNow(long long fallback);
    // Holds the start: until Release every frame is left out (OnLine answers NO_VALUE for it, as
    // inside a pause) and nothing fixes the origin. A host whose streams come from sessions that
    // start one after another holds the line until the last has started, so that the line starts
    // with all of them instead of with the first, whose early frames its queue could not keep
    // while the others started. Nothing once the origin is fixed.
    void Hold();
    // Ends the hold: the frames from now on start the line as they would have from the first.
    void Release();

    // The first moment at upTime or after it where a picture of the line begins (see Pauses
    // above): upTime itself without pictures, before the first one, or on a picture's start.
    long long NextPicture(long long upTime) const;

    // Starts a pause at the next picture from the current up-time (see Pauses above); nothing
    // happens when already paused.
    void Pause();
    // Ends the pause at the next picture from the current up-time; nothing happens when not
    // paused. A pause that took no time (both ends on the same picture) leaves no trace.
    void Resume();
    // From the call of Pause until that of Resume.
    bool IsPaused() const;
    // How long the line has been paused after its origin, up to now for a pause that lasts.
    long long PausedTime() const;
    // Where on the line the pauses after the origin left time out, in order: the seams at
    // which what came before a pause meets what came after it (a pause that lasts: where
    // what comes after it will begin).
    std::vector<long long> Seams() const;

    // Pause with the moment given, for callers that keep their own clock.
    void PauseAt(long long upTime);
    // Resume with the moment given.
    void ResumeAt(long long upTime);

private:
    TimeShift() = default;
    ~TimeShift() override = default;

    struct PauseSpan {
        long long begin;
        long long end;  // NO_VALUE while the pause lasts
    };

    struct Member {
        int id;
        bool offered;
        long long time;      // of its first frame, once offered
        long long duration;  // of its first frame
        bool whole;
        Core::Rational rate;  // of whole frames; 0: unknown
    };

    // Where pictures begin: at time, then one every 1/rate seconds (or every duration).
    struct Grid {
        long long time = Constant::NO_VALUE;  // NO_VALUE: no pictures
        long long duration = 0;
        Core::Rational rate{0};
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
    // Called under mutex.
    void FixOrigin(long long upTime);
    // NextPicture, called under mutex, as the four below.
    long long NextPictureLocked(long long upTime) const;
    long long MapLocked(long long upTime) const;
    void PauseLocked(long long upTime);
    void ResumeLocked(long long upTime);
    bool EveryMemberOffered() const;
    void FixAtLatestOffer();

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    // What the lock-free path reads: the latest of published, or null. Published values are
    // kept until the shift goes, so a reader never sees one freed.
    std::atomic<const FastPath*> fastPath{nullptr};
    std::deque<FastPath> published;  // guarded by mutex

    mutable std::mutex mutex;
    std::atomic<bool> hasOrigin{false};  // written under mutex; never cleared
    long long origin = 0;                // guarded by mutex
    std::vector<PauseSpan> pauses;       // guarded by mutex; in time order, at most the last open
    Grid grid;                           // guarded by mutex; set with the origin
    std::vector<Member> members;         // guarded by mutex
    int nextMember = 0;                  // guarded by mutex
    long long firstOffer = Constant::NO_VALUE;  // guarded by mutex; the up-time the first frame was offered at
    bool held = false;                          // guarded by mutex
};

}  // namespace Quolin::Grabix
