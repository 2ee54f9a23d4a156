#pragma once
// capture-record's command line.
//
//   Options options = ParseOptions(argc, argv);   // throws UsageError

#include <stdexcept>
#include <string>
#include <vector>

#include "host/AudioSource.h"
#include "platform/foundation/Rational.h"

namespace Quolin::Host {

// A command line that asks for something capture-record does not do; what() is the line
// to show, without the program's name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    enum class Mode { Record, ListDevices, ListModes, WatchDevices, Help };

    static constexpr const char* NONE = "none";
    // The duration of a recording that lasts until it is stopped: a replay buffer's alone.
    static constexpr long long UNTIL_STOPPED = 1LL << 55;
    static constexpr const char* HISTOGRAM = "histogram";

    Mode mode = Mode::Record;
    std::string video = "test:pattern";  // a device id, NONE or HISTOGRAM
    std::string audio = "test:tone";     // a device id or NONE: the first of audioSources
    // Every --audio, in order (none for --audio none); mixed into one track, or one track each.
    std::vector<AudioSource> audioSources{AudioSource{"test:tone"}};
    enum class AudioTracks { Mixed, Separate };
    AudioTracks audioTracks = AudioTracks::Mixed;
    long long duration = 5000000;        // us of media to record; UNTIL_STOPPED: until interrupted
    std::vector<std::string> outputs;    // each --output file as given, in order; none (and no stream):
                                         // one new name with the local date and time
    std::vector<std::string> streams;    // each --output URL (srt://, rtmp://), in order
    std::string videoCodecId;            // a Proc::CODEC_ID_*; empty: the encoder's choice
    bool overwrite = false;              // -y: a final file that exists is replaced
    std::string pixelFormat;             // empty: as the device delivers
    unsigned width = 0;                  // 0: the device's own size
    unsigned height = 0;
    Core::Rational frameRate{0};  // 0: the device's own rate
    int verbosity = 0;
    bool verbositySet = false;
    std::string modesDevice;  // for --list-modes
    long long watchFor = 0;   // us to watch devices; 0: until interrupted
    long long replay = 0;        // us of media the replay buffer keeps; 0: no replay buffer
    long long replayMemory = 0;  // bytes the replay buffer may hold; 0: what fits its rate
    std::string replayFolder;    // where saved replays go; empty: the current folder

    bool WantsVideo() const { return video != NONE; }
    bool WantsAudio() const { return audio != NONE; }
    // Several sound sources, or one with a gain or offset: the sound goes through a mix.
    bool MixesAudio() const { return audioSources.size() > 1 || (audioSources.size() == 1 && !audioSources[0].Plain()); }
    bool WantsHistogram() const { return video == HISTOGRAM; }
    bool WantsReplay() const { return replay > 0; }
};

// Reads argv; throws UsageError for an unknown option, a bad value or a combination that
// means nothing, among them a container and a video codec that do not fit what is recorded.
// A container for sound alone (--output talk.wav) records the audio alone: the default
// video device is then left out, and one the user asked for is refused. Several --output
// record one capture into several files: an output for sound alone among others with video
// takes the audio alone. A container or
// codec that takes only packed RGB pictures (QuickTime Animation) asks the device for argb,
// unless --pixel-format asks for bgra.
// An --output that is a URL (srt://, rtmp://) is a stream beside the files: H.264 and AAC,
// so that another --video-codec is refused with one, and a URL no stream speaks too.
// --replay without --output keeps the replay buffer alone, recording no file, until it is
// stopped unless --duration says otherwise.
Options ParseOptions(int argc, char** argv);

// Sizes as people write them: "512M", "2G", "300k", "1048576" (K, M and G count 1024s).
long long ParseSize(const std::string& option, const std::string& text);

// Frame rates as people write them: "30", "29.97", "30000/1001".
Core::Rational ParseFrameRate(const std::string& text);

std::string UsageText();

}  // namespace Quolin::Host
