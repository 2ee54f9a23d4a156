#pragma once
// Generated sources for encoding tests and benchmarks: a tone and a moving picture, as
// framework streams (IStreamAudio, IStreamVideo). Frame times are exact: counted in samples
// or frames from a start time.
//
//   auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 48000});   // 1 s
//   auto picture = PatternStream::Create({PixFmt::YUV420P, {320, 240}, {30, 1}, 30});
//   while (auto frame = tone->GetData()) ...
//
// A real-time stream hands out each frame no earlier than its time after the first read,
// as a capture device would. Terminate ends a stream at once, also one waiting for a frame's
// time. Read from one thread; Terminate and the counters from any.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/media/DataVideoFF.h"
#include "platform/media/IStream.h"

namespace Quolin::Test {

struct ToneOptions {
    Proc::SampleInfo info;
    int frameSamples = 1024;
    long long totalSamples = 0;
    bool realTime = false;
    double frequency = 440.0;
    long long startTime = 0;  // us, of the first sample
    std::vector<long long> lost{};     // numbers of the frames never handed out (a gap in the times)
    std::vector<long long> fillers{};  // numbers of the frames handed out as silence marked as filler
};

struct PatternOptions {
    Proc::PixFmt format = Proc::PixFmt::YUV420P;
    Proc::FrameInfo size;
    Core::Rational rate{30, 1};
    long long frames = 0;
    bool realTime = false;
    int distinctPictures = 30;  // pictures made up front and repeated in turn
    long long startTime = 0;    // us, of the first picture
    std::vector<long long> lost{};           // numbers of the pictures never handed out
    std::map<long long, long long> moved{};  // picture number: us added to its time
    long long lastDuration = 0;              // us the last picture lasts, when not one period
};

// The IStream slots a test stream answers with fixed values, the pacing and the end.
template <class T>
class TestStreamBase : public virtual T {
public:
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(); }
    long long GetDuration() override { return 0; }
    long long GetPosition() override { return position.load(); }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return this->GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Core::Property StreamOp9() override { return Core::Property(); }
    void Terminate() override;
    bool IsTerminated() override { return terminated.load(); }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

    // Frames handed out so far.
    long long FramesRead() const { return framesRead.load(); }
    // Called on the reading thread each time a frame is handed out, and once with null when
    // the stream gives its null.
    void SetOnRead(std::function<void(const Proc::IData*)> onRead) { this->onRead = std::move(onRead); }
    // Called from the destructor.
    void SetOnDestroyed(std::function<void()> onDestroyed) { this->onDestroyed = std::move(onDestroyed); }

protected:
    explicit TestStreamBase(bool realTime) : realTime(realTime) {}
    ~TestStreamBase() override
    {
        if (onDestroyed) onDestroyed();
    }

    // Waits until time (us after the first read) in a real-time stream; false once terminated.
    bool WaitUntil(long long time);
    // Counts frame and passes it on.
    template <class D>
    boost::intrusive_ptr<D> HandOut(boost::intrusive_ptr<D> frame)
    {
        if (frame) {
            framesRead.fetch_add(1);
            position.store(frame->GetTime() + frame->GetDuration());
        }
        if (onRead) onRead(frame.get());
        return frame;
    }

private:
    const bool realTime;
    bool started = false;
    long long startUpTime = 0;
    std::atomic<bool> terminated{false};
    std::atomic<long long> framesRead{0};
    std::atomic<long long> position{0};
    std::mutex mutex;
    std::condition_variable terminatedSignal;
    std::function<void(const Proc::IData*)> onRead;
    std::function<void()> onDestroyed;
};

class ToneStream final : public TestStreamBase<Proc::IStreamAudio> {
public:
    static boost::intrusive_ptr<ToneStream> Create(const ToneOptions& options);

    boost::intrusive_ptr<Proc::IDataAudio> GetData() override;
    boost::intrusive_ptr<Proc::IFormatCodecAudio> GetFormatCodec() override { return format; }

    long long SamplesRead() const { return samplesRead.load(); }

private:
    explicit ToneStream(const ToneOptions& options);

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const ToneOptions options;
    const boost::intrusive_ptr<Proc::IFormatCodecAudio> format;
    std::atomic<long long> samplesRead{0};
};

class PatternStream final : public TestStreamBase<Proc::IStreamVideo> {
public:
    static boost::intrusive_ptr<PatternStream> Create(const PatternOptions& options);
    // A stream repeating pictures (shared, not copied) instead of making its own.
    static boost::intrusive_ptr<PatternStream> Create(const PatternOptions& options,
                                                      std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> pictures);

    boost::intrusive_ptr<Proc::IDataVideo> GetData() override;
    boost::intrusive_ptr<Proc::IFormatCodecVideo> GetFormatCodec() override { return format; }

    // The time of frame index, in us.
    long long FrameTime(long long index) const;

private:
    PatternStream(const PatternOptions& options, std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> pictures);

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const PatternOptions options;
    const boost::intrusive_ptr<Proc::IFormatCodecVideo> format;
    std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> pictures;
    long long next = 0;
};

// One moving test picture of the given format, size and number.
boost::intrusive_ptr<Proc::DataVideoFF> MakePatternPicture(Proc::PixFmt format, const Proc::FrameInfo& size, int number);
// A picture of format and size whose planes from firstMissing on are not there (null), as a
// broken driver may hand one on; the planes before it are filled with byte.
boost::intrusive_ptr<Proc::DataVideoFF> MakeBrokenPicture(Proc::PixFmt format, const Proc::FrameInfo& size,
                                                          int firstMissing, uint8_t byte);

}  // namespace Quolin::Test
