#pragma once
// LinePlacement: what each frame of a capture stream becomes on its consumer's line. The
// stream (CaptureStreamBase) queues the frames with their times on the line and hands them
// out; this decides, frame by frame in the order they are handed out, whether a frame goes out
// as it is, moved, cut, or not at all, and what comes before it, so that the reader gets one
// unbroken line from the position (the end of what went out) on:
//
//   LinePlacement<IDataAudio> placement(fillers, READ_TIMEOUT);
//   while (!(frame = placement.Next())) {            // what goes out next, or null
//       if (!placement.Take(queue.front())) ...      // dropped: report it skipped
//   }
//   placement.Filled(filler end);                    // the read timed out: fillers went out
//
// The rules:
// - A real frame that follows on (it begins within STAMP_WOBBLE of the position, either way,
//   as stamps may wobble) goes out as it is.
// - Otherwise the line is mended. A frame that begins before the position (covered by
//   fillers already, reaching over the line's start, or stamped back) is cut to the part
//   after it: sound to the sample, ending where it did. A picture is not cut: one that
//   begins before the position is dropped, unless only rounding put it there (within
//   PICTURE_MOVE_LIMIT), when it is moved to the position. A frame with nothing left is
//   dropped (to be reported skipped). Sound that begins after a hole (sound lost, or a
//   silence of the source) gets silence up to it (FillerFrames::Hole, holeLimit at a time);
//   a picture after a hole goes out at its time (a player shows the one before until then).
// - The first frame goes out at its time when it begins at or after 0 (a stream that joined
//   a line that had started long before); one that reaches over 0 is cut there.
// Around a pause (AtPause): a frame that reaches into or out of a pause keeps its part on
// the line: sound cut to the sample, a picture shortened to the pause's start or moved to its
// end, when at least half of it is left (else it belongs to the pause).
//
// Fillers, and silence that fills a hole, are marked (IData::IsFiller); real frames keep the
// producer's own AVFrame::pts.
//
// Threads: one at a time (the stream calls it with its queue lock held). It calls nothing
// back.

#include <cstddef>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "CaptureUtil/CaptureStream/CaptureStreamBase/FillerFrames.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/IData.h"

namespace Quolin::Grabix {

template <class D>
class LinePlacement {
public:
    // How far a real frame may begin from the position, either way, and still go out as it is
    // when frames follow one another (us).
    static constexpr long long STAMP_WOBBLE = 1000;
    // A picture that begins at most this much before the position is moved to it (its start
    // was rounded on its way); one that begins earlier is dropped, as it would be shown for
    // less than its period (us).
    static constexpr long long PICTURE_MOVE_LIMIT = 100;

    // fillers make the silence of holes and must outlive the placement; holeLimit: the
    // longest silence put in at once (us).
    LinePlacement(FillerFrames<D>& fillers, long long holeLimit);

    // The next frame at its time on the line (it may begin before 0 at the line's start);
    // afterLoss: frames just before it were lost. False: nothing of it goes out (it lies
    // wholly before the position), for the caller to report skipped.
    bool Take(const boost::intrusive_ptr<D>& frame, bool afterLoss);
    // What goes out next, in order; null when it needs the next frame (Take).
    boost::intrusive_ptr<D> Next();
    // Fillers went out up to end (the source was silent): what comes next is put on the line
    // by its own time.
    void Filled(long long end);
    // Where the line goes on: the end of what went out (or is ready to).
    long long Position() const { return position; }
    // Real frames taken and not out yet.
    std::size_t Holding() const;

    // The part of frame (which begins at upTime) that part gives, at part.at on the line: the
    // whole as a shallow copy; a picture shortened or moved to a pause's edge when at least
    // half of it is left (null otherwise); sound cut to the sample (null when no sample is
    // left).
    static boost::intrusive_ptr<D> AtPause(const D& frame, long long upTime, const TimeShift::Stretch& part);

private:
    // frame as it goes out at the position at: see the rules above.
    static boost::intrusive_ptr<D> FromPosition(const boost::intrusive_ptr<D>& frame, long long at);
    void Place(boost::intrusive_ptr<D> frame);

    FillerFrames<D>& fillers;
    const long long holeLimit;
    long long position = 0;
    bool started = false;       // something went out: the line has a position to follow
    bool afterFillers = false;  // what went out last was a filler of the read time-out
    boost::intrusive_ptr<D> waiting;      // the frame after a hole, while silence goes out
    long long holeUntil = 0;              // where that hole ends
    // What goes out next, oldest first; its capacity is fixed, so placing never allocates.
    boost::circular_buffer<boost::intrusive_ptr<D>> ready{4};
};

extern template class LinePlacement<Proc::IDataAudio>;
extern template class LinePlacement<Proc::IDataVideo>;

}  // namespace Quolin::Grabix
