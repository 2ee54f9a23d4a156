#pragma once
// Where the back end's frames go on the up-time line, worked out from when they were taken and
// nothing else: no clock is read and no frame touched, so that the rules can be checked case by
// case. DeviceReader reads the clock and the device, asks these, and stamps what they answer.
//
//   PictureGrid grid(Core::Rational(30));
//   const PictureGrid::Placement placement = grid.PlaceLive(takenUpTime);   // Hold, Push or Skip
//   SoundCount sound;
//   const SoundCount::Placed piece = sound.PlaceLive(takenUpTime, lost, 48000, samples);
//
// PICTURES are put on the frame grid of their rate. Generated ones (a test pattern) are made when
// due: the first at the moment the grid starts, each next one a period later. A live picture goes
// into the slot nearest to when it was taken, a later one than the last: evenly spaced, strictly
// increasing times that keep the gaps a device leaves when it drops pictures. The first live
// picture waits for the second, which says how long it stands: a device that takes pictures only
// when asked (a screen grabber) took none while the session got going, so the first stands for one
// period before the second, not for the whole wait. A picture that lies more than 100 ms off its
// slot is anchored afresh when it comes late, and skipped when it comes early (a device faster
// than its rate says), so that the times never go back.
//
// SOUND is anchored on the time its first sample was taken, and anchored afresh where the
// device says samples went missing. For two seconds after an anchoring its times are counted
// from its samples, and the offset the device's times settle on against the count meanwhile
// is kept (a sound server's latency is often misjudged at first); after that each piece gets
// the device's time less that offset. So a device whose clock runs off the up-time (a USB
// microphone drifts by tens of ppm, some by a thousand) shows it in its times, for the capture
// stream to follow smoothly, instead of jumping back to the count now and then; the capture
// stream counts the sound by its samples, and the times' jitter does not reach the sound.
//
// All times are microseconds of up-time. Threads: one at a time (the reader's).

#include <optional>

#include "platform/foundation/Rational.h"

namespace Quolin::Backend {

class PictureGrid {
public:
    // One picture's place: its time and duration, and its number on the grid since the anchor.
    struct Slot {
        long long time = 0;
        long long duration = 0;
        long long number = 0;
    };

    // frameRate > 0: pictures per second.
    explicit PictureGrid(Core::Rational frameRate);

    // Generated pictures. Start says when the first is due; NextGenerated gives the next slot.
    bool Started() const { return started; }
    void Start(long long upTime);
    Slot NextGenerated();
    // The slot NextGenerated gave last never went out (the reader stopped before it was due):
    // the next call gives it again.
    void Withdraw();
    // A generated picture ready at now is later than a camera whose few driver buffers have
    // filled would still hold: it is skipped instead of pushed.
    static bool TooLate(const Slot& slot, long long now);

    enum class Action {
        Hold,  // keep the picture: the next one says where it goes
        Push,  // push it at slot
        Skip,  // it came too early: report it skipped, taken at slot.time, lasting one period
    };
    struct Placement {
        Action action = Action::Hold;
        // The held first picture's slot, when this picture placed it: it goes out before this one.
        std::optional<Slot> held;
        Slot slot;
    };
    Placement PlaceLive(long long taken);
    // No second picture came: the held one's slot, at the time it was taken; none when none is
    // held.
    std::optional<Slot> ReleaseHeld();

    // Slots handed out since the anchor.
    long long Count() const { return next; }

private:
    long long TimeOf(long long index) const;
    Slot Take();

    const Core::Rational frameRate;
    bool started = false;
    long long origin = 0;  // up-time of slot 0
    long long next = 0;    // the slot the next picture may take at the earliest
    bool holding = false;  // a live first picture waits for the second
    long long heldTaken = 0;
};

class SoundCount {
public:
    // Generated sound, heard when its last sample is due: the first piece begins at Start.
    bool Started() const { return started; }
    void Start(long long upTime);

    struct Time {
        long long time = 0;
        long long duration = 0;
    };
    Time NextGenerated(int sampleRate, long long samples);

    enum class Anchor {
        Kept,   // on from the piece before
        First,  // the first piece
        Lost,   // the device said samples went missing before this piece
    };
    struct Placed {
        Time time;
        Anchor anchor = Anchor::Kept;
    };
    // A live piece of samples at sampleRate whose first sample was taken at taken; lost: the
    // device lost samples before it.
    Placed PlaceLive(long long taken, bool lost, int sampleRate, long long samples);

    // Samples counted since the anchor.
    long long Counted() const { return counted; }

private:
    bool started = false;
    long long origin = 0;       // up-time of the anchor's first sample
    long long counted = 0;
    long long settledOffset = 0;  // how far the device's times lay off the count once settled
};

}  // namespace Quolin::Backend
