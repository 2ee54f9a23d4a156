#pragma once
// FillerFrames: the frames a capture stream makes up where its source gave nothing: silence,
// or a black picture, marked as fillers (IData::IsFiller). The stream's read time-out hands
// them out while the source is silent; the placement on the line (LinePlacement.h) puts
// silence into a hole of the sound.
//
//   FillerFrames<IDataAudio> fillers(format);
//   auto silence = fillers.Make(position, 30'000);   // null: the format describes no frame
//
// All fillers share one payload (one black picture, one silent buffer as large as the largest
// filler so far): read only, as every frame handed on is, so a filler costs no samples or
// pixels of its own.
//
// Threads: one at a time (the stream calls it with its queue lock held).

#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "platform/media/IData.h"
#include "platform/media/IFormatCodec.h"

namespace Quolin::Grabix {

template <class D>
class FillerFrames;

template <>
class FillerFrames<Proc::IDataAudio> {
public:
    using Format = Proc::IFormatCodecAudio;

    explicit FillerFrames(boost::intrusive_ptr<Proc::IFormatCodecAudio> format) : format(std::move(format)) {}

    // Silence at time lasting duration, as many samples as whole sample periods (us) fit in
    // it, at least one; null without a format, or at a rate of 0 or above 1 MHz.
    boost::intrusive_ptr<Proc::IDataAudio> Make(long long time, long long duration);
    // Silence for the hole from time up to end (us), at most limit long: the samples nearest
    // to its length, lasting exactly up to end when the hole is within the limit; null for a
    // hole of less than half a sample, or without a usable format.
    boost::intrusive_ptr<Proc::IDataAudio> Hole(long long time, long long end, long long limit);

private:
    // samples of silence at time, marked as a filler.
    boost::intrusive_ptr<Proc::IDataAudio> Silence(long long samples, long long time);

    const boost::intrusive_ptr<Proc::IFormatCodecAudio> format;
    boost::intrusive_ptr<Proc::IDataAudio> silence;  // what the fillers share
};

template <>
class FillerFrames<Proc::IDataVideo> {
public:
    using Format = Proc::IFormatCodecVideo;

    explicit FillerFrames(boost::intrusive_ptr<Proc::IFormatCodecVideo> format) : format(std::move(format)) {}

    // A black picture at time lasting duration; null without a format.
    boost::intrusive_ptr<Proc::IDataVideo> Make(long long time, long long duration);
    // Pictures leave holes as they are: a player shows the picture before a hole until the next.
    boost::intrusive_ptr<Proc::IDataVideo> Hole(long long, long long, long long) { return nullptr; }

private:
    const boost::intrusive_ptr<Proc::IFormatCodecVideo> format;
    boost::intrusive_ptr<Proc::IDataVideo> blackPicture;  // what the fillers share
};

}  // namespace Quolin::Grabix
