#pragma once
// LinePlacement: what each frame of a capture stream becomes on its consumer's line. The
// stream (CaptureStreamBase) queues the frames with their times on the line and hands them
// out; this decides, frame by frame in the order they are handed out, whether a frame goes out
// as it is, moved, cut, or not at all, and what comes before it, so that the reader gets one
// unbroken line from the position (the end of what went out) on:
//
//   LinePlacement<IDataAudio> placement(fillers, READ_TIMEOUT);
//   while (!(frame = placement.Next())) {                  // what goes out next, or null
//       if ((frame = placement.Before(*queue.front()))) break;  // silence before it
//       if (auto dropped = placement.Take(queue.pop_front())) ...  // report it skipped
//   }
//   placement.Filled(filler end);                          // the read timed out: fillers went out
//
// SOUND is continuous by its samples: each piece follows the last one sample for sample,
// wherever its stamp puts it, so that stamps that jitter (as a device's arrival times do)
// neither cut nor pad it. A stamp moves the sound only when it lies ALIGNMENT_THRESHOLD or
// more off the place the samples give, and then only once that has lasted DISCONT_WAIT (a
// late piece or two under load is no jump), or at once for a jump of DISCONT_WAIT or more:
// the stamp is then believed, and the line is mended there. So are the pieces after a loss
// the stream knows of (its full queue dropped sound), and after the fillers of a silence:
// - sound stamped after the position gets silence up to it (FillerFrames::Hole, holeLimit
//   at a time: a device that lost samples, a stall);
// - sound stamped before the position (covered by fillers already, stamped back) is cut to
//   the sample at it, and dropped (to be reported skipped) when nothing is left.
// The first piece goes out at its time when it begins at or after 0 (a stream that joined a
// line that had started long before); one that reaches over 0 is cut there. A device whose
// clock runs off the line's (its stamps drift away from its samples' count, as a USB
// microphone's do) has its sound stretched smoothly to stay with its stamps, and so with the
// pictures (Proc::DriftCorrector): never cut or padded for it. While the stamps only jitter,
// not a sample of the sound changes.
//
// PICTURES keep their place: every picture whose time rises goes out at its time, also one
// that begins before the last one's nominal end (a picture's duration is a hint; the next
// picture's start ends it), so that jitter or a camera a little faster than its rate loses
// none; two that one tick of an encoder's time base cannot hold apart are the encoder's clock
// to sort out. A picture whose time does not rise is dropped. After the fillers of a
// silence, and at the line's start, a picture that begins before the position is dropped as
// covered already, unless only rounding put it there (within PICTURE_MOVE_LIMIT), when it is
// moved to the position; a picture after a hole goes out at its time (a player shows the one
// before until then).
//
// Around a pause (AtPause): a frame that reaches into or out of a pause keeps its part on
// the line: sound cut to the sample, a picture shortened to the pause's start or moved to its
// end, when at least half of it is left (else it belongs to the pause).
//
// Fillers, and silence that fills a hole, are marked (IData::IsFiller); real frames keep the
// producer's own AVFrame::pts.
//
// Threads: one at a time (the stream calls it with its queue lock held). It calls nothing
// back.

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/CaptureStream/CaptureStreamBase/FillerFrames.h"
#include "platform/capture/Constant.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/DriftCorrector.h"
#include "platform/media/IData.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace Quolin::Grabix {

// What pictures have in place of a DriftCorrector.
struct NoCorrector {};

struct LinePlacementFormat {
    // Whether samples are of the format info describes.
    static bool Same(const AVFrame& samples, const Proc::SampleInfo& info)
    {
        return samples.sample_rate == info.sampleRate && samples.ch_layout.nb_channels == info.channels &&
               samples.format == static_cast<int>(info.format);
    }
};

template <class D>
class LinePlacement {
public:
    // How far a piece of sound may be stamped off the place its samples give, either way,
    // and still follow on (us): far more than a device's jitter, less than a frame of video.
    static constexpr long long ALIGNMENT_THRESHOLD = 40'000;
    // How long sound has to lie that far off before its stamps are believed; a jump at least
    // this long is believed at once (us).
    static constexpr long long DISCONT_WAIT = 500'000;
    // A picture that begins at most this much before the position is moved to it (its start
    // was rounded on its way); one that begins earlier is dropped, as it would be shown for
    // less than its period (us).
    static constexpr long long PICTURE_MOVE_LIMIT = 100;

    // fillers make the silence of holes and must outlive the placement; holeLimit: the
    // longest silence put in at once (us).
    LinePlacement(FillerFrames<D>& fillers, long long holeLimit);

    // What goes out before frame, the next one, at its time on the line (afterLoss: frames
    // just before it were lost): silence for a hole its stamp, believed, leaves; a piece of
    // it at a time, holeLimit at the most. Null once frame can be taken.
    boost::intrusive_ptr<D> Before(const D& frame, bool afterLoss);
    // The next frame at its time on the line (it may begin before 0 at the line's start);
    // afterLoss as for Before. Gives frame back when nothing of it goes out (it lies wholly
    // before the position, or a picture's time does not rise), for the caller to report
    // skipped; null otherwise.
    boost::intrusive_ptr<D> Take(boost::intrusive_ptr<D> frame, bool afterLoss);
    // What goes out next, in order; null when it needs the next frame (Take).
    boost::intrusive_ptr<D> Next();
    // Fillers went out up to end (the source was silent): what comes next is put on the line
    // by its own time.
    void Filled(long long end);
    // Where the line goes on: the end of what went out (or is ready to).
    long long Position() const { return position; }
    // Real frames taken and not out yet (Next).
    std::size_t Holding() const;

    // The part of frame (which begins at upTime) that part gives, at part.at on the line: the
    // whole as a shallow copy; a picture shortened or moved to a pause's edge when at least
    // half of it is left (null otherwise); sound cut to the sample (null when no sample is
    // left).
    static boost::intrusive_ptr<D> AtPause(const D& frame, long long upTime, const TimeShift::Stretch& part);

private:
    // frame as it goes out at the position at when it begins before: the part from at on
    // (sound cut to the nearest sample, a picture moved when it begins at most
    // PICTURE_MOVE_LIMIT before), or null. Unchanged when it begins at or after at.
    static boost::intrusive_ptr<D> FromPosition(const boost::intrusive_ptr<D>& frame, long long at);
    // Whether the stamp time of samples is believed over the count of the samples before.
    bool Believes(long long time, const AVFrame& samples, bool afterLoss) const;
    // True when frame was placed (it is moved from then), false when dropped.
    bool TakeSound(boost::intrusive_ptr<D>& frame, bool afterLoss);
    // Before, for frame stamped time, where the stamp may be believed.
    boost::intrusive_ptr<D> BeforeBelieved(const D& frame, long long time, bool afterLoss);
    bool TakePicture(boost::intrusive_ptr<D>& frame);
    // Puts sound, stamped lead after the position, on the line where the samples so far end,
    // stretched as its stamps' drift asks.
    void Continue(boost::intrusive_ptr<D> sound, long long lead);
    // The same for sound whose samples (its GetAVFrame) and time the caller has at hand: a
    // piece that follows on is looked at once.
    void Continue(boost::intrusive_ptr<D> sound, const AVFrame& samples, long long time, long long lead);
    // Puts sound on the line where the samples so far end, counting its samples on.
    void FollowOn(boost::intrusive_ptr<D> sound);
    // The same for sound of count samples, stamped time.
    void FollowOn(boost::intrusive_ptr<D> sound, int count, long long time);
    // Counts the sound, of info's format, on from at: the next piece follows on from there.
    void Anchor(long long at, const Proc::SampleInfo& info);
    void Place(boost::intrusive_ptr<D> frame);
    // Place for frame, which ends at end.
    void PlaceEnding(boost::intrusive_ptr<D> frame, long long end);

    FillerFrames<D>& fillers;
    const long long holeLimit;
    long long position = 0;
    bool started = false;       // something went out: the line has a position to follow
    bool afterFillers = false;  // what went out last was a filler of the read time-out
    // Sound: the position is where the samples counted since the anchor, at anchorInfo's rate,
    // end from anchorTime, to the nearest microsecond: countedMicros and countedRest / rate.
    long long anchorTime = 0;
    long long countedMicros = 0;
    long long countedRest = 0;
    int stepSamples = 0;  // the size of the last piece, and what it lasts
    long long stepMicros = 0;
    long long stepRest = 0;
    Proc::SampleInfo anchorInfo{};
    long long offSince = Constant::NO_VALUE;  // where the sound began to lie off its stamps
    bool believing = false;                   // silence went out for the next frame's hole
    // Sound: keeps a drifting device's sound with its stamps.
    std::conditional_t<std::is_same_v<D, Proc::IDataAudio>, Proc::DriftCorrector, NoCorrector> corrector;
    // Pictures: the time of the last one out.
    long long lastPicture = 0;
    // What goes out next, oldest first, a ring of readyCount from readyFirst: at most what the
    // stretching held back, and the frame.
    static constexpr std::size_t READY = 4;
    std::array<boost::intrusive_ptr<D>, READY> ready;
    std::size_t readyFirst = 0;
    std::size_t readyCount = 0;
};

// The pieces every frame goes through, inline.

template <class D>
inline boost::intrusive_ptr<D> LinePlacement<D>::Before(const D& frame, bool afterLoss)
{
    if constexpr (std::is_same_v<D, Proc::IDataVideo>) {
        return nullptr;
    } else {
        if (!started) return nullptr;
        const long long time = frame.GetTime();
        // Sound that follows on, as nearly all does, needs nothing before it: only a stamp
        // believed over the count may (BeforeBelieved).
        if (!afterLoss && !afterFillers && !believing && time - position < ALIGNMENT_THRESHOLD &&
            position - time < ALIGNMENT_THRESHOLD) {
            return nullptr;
        }
        return BeforeBelieved(frame, time, afterLoss);
    }
}

template <class D>
inline boost::intrusive_ptr<D> LinePlacement<D>::Take(boost::intrusive_ptr<D> frame, bool afterLoss)
{
    bool placed;
    if constexpr (std::is_same_v<D, Proc::IDataVideo>) {
        placed = TakePicture(frame);
    } else {
        const long long time = frame->GetTime();
        const AVFrame& samples = *frame->GetAVFrame();
        if (started && !afterLoss && !afterFillers && !believing && time - position < ALIGNMENT_THRESHOLD &&
            position - time < ALIGNMENT_THRESHOLD && LinePlacementFormat::Same(samples, anchorInfo)) {
            // Sound that follows on, as nearly all does.
            offSince = Constant::NO_VALUE;
            Continue(std::move(frame), samples, time, time - position);
            return nullptr;
        }
        placed = TakeSound(frame, afterLoss);
    }
    if (placed) return nullptr;
    return frame;
}

template <class D>
inline void LinePlacement<D>::Continue(boost::intrusive_ptr<D> sound, long long lead)
{
    if constexpr (std::is_same_v<D, Proc::IDataAudio>) {
        if (boost::intrusive_ptr<D> stretched = corrector.Follow(std::move(sound), lead)) FollowOn(std::move(stretched));
    }
}

template <class D>
inline void LinePlacement<D>::Continue(boost::intrusive_ptr<D> sound, const AVFrame& samples, long long time,
                                       long long lead)
{
    if constexpr (std::is_same_v<D, Proc::IDataAudio>) {
        const D* const given = sound.get();
        const int count = samples.nb_samples;
        boost::intrusive_ptr<D> out = corrector.Follow(std::move(sound), samples, lead);
        if (!out) return;
        // What the corrector gave back is the piece itself, as long as the device keeps time
        // (a stretched frame is made while the piece still lives: it cannot take its address).
        if (out.get() == given) {
            FollowOn(std::move(out), count, time);
        } else {
            FollowOn(std::move(out));
        }
    }
}

template <class D>
inline void LinePlacement<D>::FollowOn(boost::intrusive_ptr<D> sound)
{
    const int count = sound->GetAVFrame()->nb_samples;
    const long long time = sound->GetTime();
    FollowOn(std::move(sound), count, time);
}

template <class D>
inline void LinePlacement<D>::FollowOn(boost::intrusive_ptr<D> sound, int samples, long long time)
{
    if constexpr (std::is_same_v<D, Proc::IDataAudio>) {
        const long long begins = position;
        const long long rate = anchorInfo.sampleRate;
        if (samples != stepSamples) {
            // Pieces are mostly alike: the division once per size, not per piece.
            stepSamples = samples;
            stepMicros = samples * 1'000'000LL / rate;
            stepRest = samples * 1'000'000LL % rate;
        }
        countedMicros += stepMicros;
        countedRest += stepRest;
        if (countedRest >= rate) {
            ++countedMicros;
            countedRest -= rate;
        }
        const long long ends = anchorTime + countedMicros;
        if (time != begins || sound->GetDuration() != ends - begins) {
            // Another holder (the first frame's report) may be reading its times.
            if (sound->GetRefCount() != 1) sound = sound->Clone(false);
            sound->SetTime(begins);
            sound->SetDuration(ends - begins);
        }
        PlaceEnding(std::move(sound), ends);
    }
}

template <class D>
inline void LinePlacement<D>::Place(boost::intrusive_ptr<D> frame)
{
    const long long time = frame->GetTime();
    long long end = time + frame->GetDuration();
    if constexpr (std::is_same_v<D, Proc::IDataVideo>) {
        if (!frame->IsFiller()) lastPicture = time;
        end = std::max(position, end);
    }
    PlaceEnding(std::move(frame), end);
}

template <class D>
inline void LinePlacement<D>::PlaceEnding(boost::intrusive_ptr<D> frame, long long end)
{
    position = end;
    started = true;
    afterFillers = false;
    ready[(readyFirst + readyCount++) % READY] = std::move(frame);
}

template <class D>
inline boost::intrusive_ptr<D> LinePlacement<D>::Next()
{
    if (readyCount == 0) return nullptr;
    boost::intrusive_ptr<D> next = std::move(ready[readyFirst]);
    readyFirst = (readyFirst + 1) % READY;
    --readyCount;
    return next;
}

extern template class LinePlacement<Proc::IDataAudio>;
extern template class LinePlacement<Proc::IDataVideo>;

}  // namespace Quolin::Grabix
