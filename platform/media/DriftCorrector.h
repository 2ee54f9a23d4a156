#pragma once
// DriftCorrector: a device's sound kept in step with the time line it is placed on, although
// the device's clock runs off the line's, by stretching the sound smoothly (swresample's
// compensation), never by a cut or a silence. DriftControl (DriftControl.h) says how much.
//
//   DriftCorrector corrector;                            // or DriftCorrector(48000): at that rate
//   auto placed = corrector.Follow(sound, stamp - end);  // place at end, the end of what came out
//   ...                                                  // a jump of the stamps, believed:
//   auto rest = corrector.Restart();                     // what it held, placed before the jump
//
// Give it every piece of one source in order, each with its lead: where the piece's stamp
// (its first sample's time on the line) lies after the end of the sound given out so far.
// While the device keeps time, Follow gives back the very frame it was given, not a sample
// changed. Once the stamps are found to drift, every piece goes through a resampler whose rate
// follows the control: new frames of the piece's format and pts, with somewhat more or fewer
// samples than went in, some held back (Delay) for the next. With an output rate of its own
// every piece is resampled to it from the start, and the drift is mended all the same: a
// source at 44.1 kHz comes out at 48 kHz in step with the line.
//
// Frames given out have their duration (by their samples) and time 0: their times are the
// caller's to set. The corrector keeps no reference to what it was given. A capture stream
// keeps one for its sound; a mix of several sources would give each source a
// corrector of its own, at the mix's rate, and add what each gives out at that source's end.
//
// Threads: one at a time.

#include <utility>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/DriftControl.h"
#include "platform/media/IData.h"
#include "platform/media/MediaTypes.h"

struct SwrContext;

namespace Quolin::Proc {

class DriftCorrector {
public:
    // outRate: the sample rate of the sound given out; 0: each piece's own.
    explicit DriftCorrector(int outRate = 0);
    ~DriftCorrector();
    DriftCorrector(const DriftCorrector&) = delete;
    DriftCorrector& operator=(const DriftCorrector&) = delete;

    // The piece that follows on from the last; lead in microseconds. Gives the sound to place
    // where the sound given out so far ends: sound (sound itself while nothing is mended), or
    // null while the resampler holds all of it back. A piece of another format than the
    // last restarts the corrector first (what it held is then lost: Restart before it).
    boost::intrusive_ptr<IDataAudio> Follow(boost::intrusive_ptr<IDataAudio> sound, long long lead);
    // The same with sound's own samples (its GetAVFrame), for a caller that has them at hand.
    boost::intrusive_ptr<IDataAudio> Follow(boost::intrusive_ptr<IDataAudio> sound, const AVFrame& samples, long long lead);
    // The sound breaks: gives what the resampler still holds (null: nothing), to place before
    // the break, and starts afresh with the next piece. The drift found so far is kept.
    boost::intrusive_ptr<IDataAudio> Restart();

    // How long the sound the resampler holds back lasts (us): the lead of the next piece
    // counts from the end of what came out, but its samples come after these.
    long long Delay() const;
    const DriftControl& Control() const { return control; }

private:
    // The first piece, or one of another format than the last (what the resampler held is
    // lost then: Restart before it).
    void Begin(const AVFrame& samples);
    // sound through the resampler, at stretch.
    boost::intrusive_ptr<IDataAudio> Stretch(const IDataAudio& sound, double stretch);
    long long ResamplerDelay() const;
    // Makes the resampler for sound's format.
    void Open(const IDataAudio& sound);
    void Close();
    // Up to capacity samples out of the resampler, taking count samples of input (null: none).
    boost::intrusive_ptr<IDataAudio> Convert(const AVFrame* input, int count);

    const int outRate;
    DriftControl control;
    SwrContext* resampler = nullptr;  // once the sound needs mending
    SampleInfo info{};                // of the pieces, once the first came
    bool hasInfo = false;
    long long pts = 0;                // of the last piece, for what the resampler gives out
    int pieceSamples = 0;             // of the last piece, and how long they last (us)
    long long pieceDuration = 0;
};

// Inline: every piece asks, and most devices keep time.
inline boost::intrusive_ptr<IDataAudio> DriftCorrector::Follow(boost::intrusive_ptr<IDataAudio> sound, long long lead)
{
    const AVFrame& samples = *sound->GetAVFrame();
    return Follow(std::move(sound), samples, lead);
}

inline boost::intrusive_ptr<IDataAudio> DriftCorrector::Follow(boost::intrusive_ptr<IDataAudio> sound,
                                                               const AVFrame& samples, long long lead)
{
    if (!hasInfo || samples.sample_rate != info.sampleRate || samples.ch_layout.nb_channels != info.channels ||
        samples.format != static_cast<int>(info.format)) {
        Begin(samples);
    }
    if (samples.nb_samples != pieceSamples) {
        pieceSamples = samples.nb_samples;
        pieceDuration = AudioDuration(pieceSamples, info.sampleRate);
    }
    pts = samples.pts;
    const double stretch = control.Update(lead - Delay(), pieceDuration);
    if (!resampler && stretch == 0 && (outRate == 0 || outRate == info.sampleRate)) return sound;
    return Stretch(*sound, stretch);
}

inline long long DriftCorrector::Delay() const { return resampler ? ResamplerDelay() : 0; }

}  // namespace Quolin::Proc
