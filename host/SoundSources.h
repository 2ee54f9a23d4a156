#pragma once
// SoundSources: the sound of one output that records through a mix: --audio given more than
// once, or with a gain or an offset. Each source's capture stream comes through a
// RecordedStream of its own (its frames, fillers and skips, its level before its gain, cut at
// the recording's length); the tracks the encoder gets are made of them: one mix of all
// (Proc::MixingStream), or with --audio-tracks separate one track each (a source with a gain or
// offset through a mix of its own). Every track is a RecordedStream too, cut at the length: the
// first one's sound goes through the output's own meter, the file's level.
//
//   SoundSources sound(options);
//   auto source = RecordedStream<IStreamAudio>::Create(options.duration, sound.Meter(i));  // each
//   auto tracks = sound.MakeTracks(sources, &outputLevel);   // for Encoder::StartTracksOn
//   sound.AddFigures(figures, true);                         // each source's seconds and peak
//
// A source whose device went away is said lost (MarkLost): its track or its part of the mix
// holds silence from there on, and the summary says where it went.
//
// Threads: Meter may be called on any thread (the meters are made at construction); the rest
// on the output's (the main) thread. The meters and the streams' counters are read while the
// encoder's threads write them.

#include <deque>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "host/LevelMeter.h"
#include "host/Options.h"
#include "host/ProgressText.h"
#include "host/RecordedStream.h"
#include "platform/media/MixingStream.h"

namespace Quolin::Host {

class SoundSources {
public:
    using Recorded = boost::intrusive_ptr<RecordedStream<Proc::IStreamAudio>>;

    // options must outlive the object.
    explicit SoundSources(const Options& options);

    // The meter for the sound of source index (of options.audioSources).
    LevelMeter* Meter(size_t index) { return &meters.at(index); }
    // What source index was found as ("pulse:alsa_input.usb-mic" for default), for the summary;
    // before the recording begins.
    void SetFound(size_t index, const std::string& id) { found.at(index) = id; }

    // The file's tracks made of sources (one per --audio, in order): a mix of all, or one each;
    // the first track's sound passes through firstMeter.
    std::vector<Recorded> MakeTracks(std::vector<Recorded> sources, LevelMeter* firstMeter);
    // The capture of source index has ended (its device went away, or it reached the length).
    bool IsEnded(size_t index) const;
    // The device of source index went away: its sound ended where it had come to.
    void MarkLost(size_t index);
    bool IsLost(size_t index) const { return lostAt.at(index) >= 0; }
    // Whether every source's capture has ended (the devices went away, or all reached the length).
    bool AllEnded() const;

    // Adds the tracks after the first and the sources' skips to figures.audio, and each
    // source's figures (peaks over the last second, or of wholeRecording).
    void AddFigures(RecordingFigures& figures, bool wholeRecording) const;
    // Frames the tracks after the first passed to the encoder.
    long long MoreFrames() const;
    // The sources that recorded nothing, in words ("the audio of pulse:mic recorded nothing in
    // 5.00 s; the file keeps the other sound"); empty when each recorded something.
    std::string EmptySources(const std::string& length) const;
    // Lets go of the streams (each capture stream pauses as it leaves its splitter: all at once).
    void Release();

private:
    const Options& options;
    std::deque<LevelMeter> meters;       // one per source; made at construction
    std::deque<LevelMeter> trackMeters;  // of the tracks after the first
    std::vector<Recorded> sources;
    std::vector<Recorded> tracks;
    std::vector<long long> lostAt;  // us by source; -1: not lost
    std::vector<std::string> found;  // by source: the id of its device, when it differs from the one given
};

// The short name of a device for the progress line: "mic" for pulse:mic, the name itself for
// one without an implementation.
std::string SourceLabel(const std::string& device);

}  // namespace Quolin::Host
