#pragma once
// MixingStream: several sound sources mixed into one stream, sample for sample, on the time
// line they share. A host records a microphone and the desktop's sound into one track by
// handing the encoder the mix of their capture streams (made on one TimeShift) instead of
// either:
//
//   auto mix = MixingStream::Create({{microphone, "pulse:mic", -6.0, 80000}, {desktop, "desktop"}});
//   encoder->Start(extension, mix, video, path);   // the encoder reads the mix
//   ...
//   mix->GetSourceState(0).lost;                   // the microphone went away meanwhile
//
// Each source is read on a thread of the mix's own, converted to the mix's rate, channels and
// float samples (libswresample; mono goes into every channel at its level, stereo into mono as
// the mean of its two), scaled by its gain and placed on the line by its frames' times, moved
// by its offset (positive: later). The frames of one source follow on sample for sample, as a
// capture stream hands them out; a frame stamped FOLLOW_TOLERANCE or more off the place its
// samples give moves the source there (a hole becomes silence, an overlap is cut). The mix
// goes out in frames of CHUNK_SAMPLES, each once every source has given its sound for it:
// - a source that falls behind the one furthest on by MAX_LATENESS or more, and has had
//   nothing to give for half as long (silent, stalled: a source busy with its sound is waited
//   for), is mixed as silence meanwhile, so that the others go on; its sound for what was
//   mixed already is dropped when it comes, and the mix takes it again from there (logged once
//   per silence);
// - a source that ends leaves silence in its place and the others go on; one that ends before
//   its length (IStream::GetDuration) without a Terminate is lost (a device that went away:
//   logged once, and said by GetSourceState);
// - once every source has ended, the mix ends with the last sound any of them gave.
// The mix begins where the earliest source begins (at 0 at the earliest): a frame's time is
// its first sample's on the line.
//
// Clip-safe: the sum is taken in floating point and goes through a limiter that leaves it as it
// is up to LIMIT, and above it lowers the level at once, coming back over LIMITER_RELEASE, so
// that no sample of the mix goes beyond LIMIT however loud the sources are. A mix made of
// fillers alone (every source silent or a filler) is marked a filler (IData::IsFiller).
//
// Threads: GetData and GetPosition on one consumer thread; Terminate, IsTerminated and the
// state queries on any thread. The mix starts a reading thread per source on the first
// GetData; each is its source's only reader and ends when the source does or at Terminate.
// The sources are the mix's: Terminate terminates them, and the mix's last release terminates
// them and waits for its threads (the sources' GetData return null at once after Terminate, as
// capture streams do). The mix never calls out while holding its lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"
#include "platform/media/IStream.h"
#include "platform/media/MediaTypes.h"

namespace Quolin::Proc {

class MixingStream final : public IStreamAudio {
public:
    struct Source {
        boost::intrusive_ptr<IStreamAudio> stream;
        std::string name;     // for log lines
        double gainDb = 0;    // the level it is mixed at, in dB
        long long offset = 0;  // us it is moved by on the line; positive: later
    };

    // What became of a source, for the host's report.
    struct SourceState {
        bool ended = false;        // its stream has ended
        bool lost = false;         // it ended before its length, the mix going on
        long long endedAt = -1;    // where on the mix's line its sound ended (us), once ended
        long long silenced = 0;    // us of the mix, after its first sound, that it gave no sound to
    };

    // Samples of each frame the mix hands out (the last may be shorter).
    static constexpr int CHUNK_SAMPLES = 1024;
    // How far a source may fall behind the one furthest on before it is mixed as silence (us).
    static constexpr long long MAX_LATENESS = 1'000'000;
    // The longest offset either way (us): a source moved later is held back in memory that long.
    static constexpr long long MAX_OFFSET = 60'000'000;
    // How far a frame's stamp may lie from where its source's samples put it (us).
    static constexpr long long FOLLOW_TOLERANCE = 20'000;
    // The mix's highest level, as a fraction of full scale: -0.3 dBFS, under the peaks that
    // lossy encoders add.
    static constexpr float LIMIT = 0.966f;
    // How long the limiter takes to come back to the full level (us, to 1/e).
    static constexpr long long LIMITER_RELEASE = 50'000;

    // A mix of sources into output's rate and channels (in planar float; output's sample
    // format is not looked at). A zero rate or channel count takes the highest of the sources'
    // formats (48 kHz stereo when none tells). Throws std::invalid_argument for no source, a
    // null stream, a rate or channel count that cannot be mixed to, a gain that is not a
    // finite number, or an offset beyond MAX_OFFSET.
    static boost::intrusive_ptr<MixingStream> Create(std::vector<Source> sources, const SampleInfo& output = {});

    // IStreamAudio: the next frame of the mix, as the overview says; null once the mix has
    // ended or been terminated.
    boost::intrusive_ptr<IDataAudio> GetData() override;
    boost::intrusive_ptr<IFormatCodecAudio> GetFormatCodec() override { return format; }

    // IStream
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(std::string()); }
    // The longest of the sources'.
    long long GetDuration() override;
    // End of the last frame handed out (us); 0 before.
    long long GetPosition() override { return position.load(); }
    boost::intrusive_ptr<IData> GetDataBase() override { return GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Core::Property StreamOp9() override { return Core::Property(std::string()); }
    // Ends the mix and terminates every source; a reader waiting in GetData returns null.
    void Terminate() override;
    bool IsTerminated() override { return terminated.load(); }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

    std::size_t GetSourceCount() const { return inputs.size(); }
    // Throws std::out_of_range for an index beyond the sources.
    SourceState GetSourceState(std::size_t index) const;
    // Samples of the mix the limiter lowered.
    long long GetLimitedSamples() const;

private:
    struct Input;

    MixingStream(std::vector<Source> sources, const SampleInfo& output);
    ~MixingStream() override;

    // A reading thread's body.
    void Read(Input& input);
    // Converts frame into the mix's format and places it; false once terminated.
    bool Take(Input& input, const IDataAudio& frame);
    // Puts count converted samples of input (in input's conversion buffer, from offset) at
    // index of the mix's line, waiting for room; false once terminated.
    bool Put(Input& input, long long index, int offset, int count, bool filler);
    void Drain(Input& input);
    void Ended(Input& input);
    // Whether the mix may begin, and where; called under mutex.
    bool Begin();
    // How many samples the next frame holds, 0 when it must wait, -1 at the end; under mutex.
    long long Ready() const;
    boost::intrusive_ptr<IDataAudio> Mix(long long count);
    void Limit(float* const* planes, int count);

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const SampleInfo info;  // the mix's: planar float
    const boost::intrusive_ptr<IFormatCodecAudio> format;
    std::vector<std::unique_ptr<Input>> inputs;  // fixed after construction
    std::atomic<bool> terminated{false};
    std::atomic<long long> position{0};
    bool reading = false;  // consumer's thread: the reading threads run
    mutable std::mutex mutex;
    std::condition_variable soundCame;  // with mutex: for the consumer; a source gave sound or ended
    std::condition_variable roomMade;   // with mutex: for the readers; the mix took sound
    bool consumerWaiting = false;       // guarded by mutex
    long long awaited = 0;              // guarded by mutex: what the waiting consumer needs of each source
    int readersWaiting = 0;             // guarded by mutex
    bool begun = false;               // guarded by mutex: mixPos is set
    long long mixPos = 0;             // guarded by mutex: the next sample of the mix, on the line
    long long limited = 0;            // guarded by mutex
    float envelope = 0;               // consumer's thread: the limiter's
    float release = 0;                // per sample, from LIMITER_RELEASE
};

}  // namespace Quolin::Proc
