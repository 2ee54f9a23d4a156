/*
 * Turns the captured sound sources into the tracks an encoder takes, and reports on both
 * afterwards. MakeTracks stores the sources and builds one mix or a track each; the queries then
 * read the counters of those same streams. Per-source state (meters, lost positions, found names)
 * is sized from the options at construction and shares their index, while the stream lists stay
 * empty until MakeTracks. Release comes last, since it leaves null pointers behind.
 */
#include "host/SoundSources.h"

#include <algorithm>
#include <functional>

#include "host/RunTogether.h"

namespace Quolin::Host {

std::string SourceLabel(const std::string& device)
{
    const size_t colon = device.find(':');
    // Only the first colon splits: "pulse:a:b" gives "a:b".
    std::string label = colon == std::string::npos ? device : device.substr(colon + 1);
    // A PulseAudio or PipeWire name says most at its end: "...analog-stereo.monitor".
    constexpr size_t LONGEST = 16;
    // The three dots count towards the 16, so the last 13 characters stay: "analog-stereo.monitor"
    // becomes "...tereo.monitor".
    if (label.size() > LONGEST) label = "..." + label.substr(label.size() - (LONGEST - 3));
    return label;
}

SoundSources::SoundSources(const Options& options)
    : options(options),
      meters(options.audioSources.size()),
      lostAt(options.audioSources.size(), -1),
      found(options.audioSources.size())
{
}

std::vector<SoundSources::Recorded> SoundSources::MakeTracks(std::vector<Recorded> given, LevelMeter* firstMeter)
{
    // Stored before any track is made, because mixOf takes its inputs from the member.
    sources = std::move(given);
    const auto mixOf = [this](const std::vector<size_t>& indices, LevelMeter* meter) {
        std::vector<Proc::MixingStream::Source> inputs;
        for (size_t i : indices) {
            const AudioSource& source = options.audioSources.at(i);
            inputs.push_back({sources.at(i), source.device, source.gainDb, source.offset});
        }
        // This meter sits behind the mix, so it sees the sound with gains and offsets applied,
        // unlike the meters of the single sources.
        auto track = RecordedStream<Proc::IStreamAudio>::Create(options.duration, meter);
        track->SetSource(Proc::MixingStream::Create(std::move(inputs)));
        return track;
    };
    // A lone source takes this way even when separate tracks are asked for; its gain and offset
    // are then applied by the mix.
    if (options.audioTracks == Options::AudioTracks::Mixed || sources.size() == 1) {
        std::vector<size_t> all(sources.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        tracks = {mixOf(all, firstMeter)};
        return tracks;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        // trackMeters must stay a deque: the tracks keep pointers to its elements, and growth at
        // the end does not move them. The first track has no entry there, so trackMeters[0]
        // belongs to tracks[1].
        LevelMeter* meter = i == 0 ? firstMeter : &trackMeters.emplace_back();
        if (options.audioSources.at(i).Plain()) {
            // The source as it is, its sound through the track's meter too.
            auto track = RecordedStream<Proc::IStreamAudio>::Create(options.duration, meter);
            track->SetSource(sources[i]);
            tracks.push_back(track);
        } else {
            tracks.push_back(mixOf({i}, meter));
        }
    }
    return tracks;
}

void SoundSources::MarkLost(size_t index)
{
    // The first call wins: a source lost at 3 s keeps 3000000 however often it is marked later.
    // One without a stream gets 0, which still counts as lost because only negative values mean
    // not lost.
    if (lostAt.at(index) < 0) lostAt[index] = index < sources.size() && sources[index] ? sources[index]->Recorded() : 0;
}

bool SoundSources::IsEnded(size_t index) const
{
    // An index with no entry yet is not ended; an entry holding null is.
    return index < sources.size() && (!sources[index] || sources[index]->IsTerminated());
}

bool SoundSources::AllEnded() const
{
    return std::all_of(sources.begin(), sources.end(), [](const Recorded& source) { return !source || source->IsTerminated(); });
}

void SoundSources::AddFigures(RecordingFigures& figures, bool wholeRecording) const
{
    // figures comes in with the first track's numbers, so the loop starts at 1. Counts add up, but
    // tracks run side by side, so the length is the longest: 5 s and 4 s give 5 s. The tracks are
    // used without a null check, hence before Release.
    for (size_t i = 1; i < tracks.size(); ++i) {
        figures.audio.frames += tracks[i]->Frames();
        figures.audio.fillers += tracks[i]->Fillers();
        figures.audio.filled += tracks[i]->Filled();
        figures.audio.recorded = std::max(figures.audio.recorded, tracks[i]->Recorded());
    }
    // Replaces what figures held: skips are counted at the sources, not at the tracks.
    figures.audio.skipped = 0;
    for (const Recorded& source : sources) figures.audio.skipped += source ? source->Skipped() : 0;
    for (const LevelMeter& meter : trackMeters) {
        figures.audioPeak = std::max(figures.audioPeak, wholeRecording ? meter.Peak() : meter.PeakOfLastSecond());
    }
    figures.sources.clear();
    for (size_t i = 0; i < options.audioSources.size(); ++i) {
        SourceFigures each;
        each.name = options.audioSources[i].device;
        each.label = SourceLabel(each.name);
        if (!found[i].empty() && found[i] != each.name) each.name += " (" + found[i] + ")";
        // Leaves real sound only: 10 s recorded with 2 s filled gives 8 s. The two counters are
        // read separately while other threads write them, so the difference is kept from going
        // below zero.
        if (i < sources.size() && sources[i]) each.recorded = std::max(0LL, sources[i]->Recorded() - sources[i]->Filled());
        each.peak = wholeRecording ? meters[i].Peak() : meters[i].PeakOfLastSecond();
        each.lostAt = lostAt[i];
        figures.sources.push_back(each);
    }
}

long long SoundSources::MoreFrames() const
{
    long long frames = 0;
    for (size_t i = 1; i < tracks.size(); ++i) frames += tracks[i]->Frames();
    return frames;
}

std::string SoundSources::EmptySources(const std::string& length) const
{
    std::string names;
    size_t empty = 0;
    for (size_t i = 0; i < options.audioSources.size(); ++i) {
        const Recorded source = i < sources.size() ? sources[i] : nullptr;
        // Fillers are frames too, so a source that gave nothing but fillers counts as empty, as
        // does one without a stream.
        if (source && source->Frames() > source->Fillers()) continue;
        names += (names.empty() ? "" : ", ") + options.audioSources[i].device;
        ++empty;
    }
    if (empty == 0) return "";
    if (empty == options.audioSources.size()) {
        return "the audio (" + names + ") recorded nothing in " + length +
               (options.WantsVideo() ? "; the file keeps the video" : "");
    }
    return "the audio of " + names + " recorded nothing in " + length + "; the file keeps the other sound";
}

void SoundSources::Release()
{
    // Each job resets one element through a reference, so neither vector may change size until
    // RunTogether returns. A stream goes only with its last holder: copies handed out by
    // MakeTracks keep theirs alive.
    std::vector<std::function<void()>> releases;
    for (Recorded& track : tracks) releases.push_back([&track] { track.reset(); });
    for (Recorded& source : sources) releases.push_back([&source] { source.reset(); });
    RunTogether(releases);
}

}  // namespace Quolin::Host
