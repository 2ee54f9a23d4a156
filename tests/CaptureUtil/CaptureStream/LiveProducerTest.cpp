// Producers as a host's back end has them: frames stamped with the up-time at which they
// arrive, so that the stamps jitter around the device's grid, or a camera a little faster
// than its nominal rate. Each producer pushes live on a thread of its own through a splitter
// of the plug-in's exported factory, into one capture stream on a TimeShift that a reader
// reads live on another thread, as a host does. Every picture and every sample reaches the
// reader, once and in order: no picture dropped for reaching over the next one's start, no
// sound cut or padded with silence to follow its stamps.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/capture/TimeShift.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/IFormatCodec.h"

namespace Quolin::Grabix {
namespace {

using Proc::IDataAudio;
using Proc::IDataVideo;
using Proc::IStreamAudio;
using Proc::IStreamVideo;

constexpr Proc::SampleInfo SOUND{48000, 2, Proc::SampleFmt::S16};
constexpr int SOUND_SAMPLES = 1024;
constexpr Proc::FrameInfo PICTURE{64, 48};

struct Row {
    const char* name;
    bool sound;
    int frames;
    long long period;  // pictures: us from one to the next on the producer's grid
    long long jitter;  // each frame arrives, and is stamped, up to this much off its grid point
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

template <class D>
class SkipCounter : public ICaptureStreamObserver<D> {
public:
    void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override { ++skipped; }
    void OnFirstFrame(const boost::intrusive_ptr<const D>&) override { ++first; }
    std::atomic<int> skipped{0};
    std::atomic<int> first{0};
};

// What the reader saw.
struct Read {
    std::vector<int64_t> numbers;  // the producer's pts of each real frame, in the order read
    long long samples = 0;         // of real sound
    long long cutFrames = 0;       // real sound frames with fewer samples than pushed
    long long silence = 0;         // filler samples between the first and the last real sound
    long long pendingSilence = 0;
};

// Pushes row.frames frames, each when its grid point, jittered, comes; each stamped with the
// up-time at which it is pushed and numbered (pts) from 0.
template <class T>
void Produce(const Row& row, IStreamSplitter<T>& splitter, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> jitter(-row.jitter, row.jitter);
    const long long start = Core::GetUpTime() + 20'000;
    for (int i = 0; i < row.frames; ++i) {
        const long long grid = row.sound ? i * SOUND_SAMPLES * 1'000'000LL / SOUND.sampleRate : i * row.period;
        const long long due = start + grid + jitter(random);
        const long long wait = due - Core::GetUpTime();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        if constexpr (std::is_same_v<T, IStreamAudio>) {
            auto sound = Proc::DataAudioFF::CreateBySampleCount(SOUND, SOUND_SAMPLES);
            sound->Clear();
            const_cast<AVFrame*>(sound->GetAVFrame())->pts = i;
            sound->SetTime(Core::GetUpTime());
            splitter.PushFrame(sound);
        } else {
            auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, PICTURE, nullptr);
            const_cast<AVFrame*>(picture->GetAVFrame())->pts = i;
            picture->SetTime(Core::GetUpTime());
            picture->SetDuration(33'333);  // the nominal period, whatever the camera's real one
            splitter.PushFrame(picture);
        }
    }
}

template <class T>
Read ReadUntilTheLast(ICaptureStream<T>& stream, int frames)
{
    Read read;
    while (auto frame = stream.GetData()) {
        if (frame->IsFiller()) {
            if constexpr (std::is_same_v<T, IStreamAudio>) {
                if (!read.numbers.empty()) read.pendingSilence += frame->GetSampleCount();
            }
            continue;
        }
        if (read.numbers.empty() || read.numbers.back() != frame->GetAVFrame()->pts) {
            read.numbers.push_back(frame->GetAVFrame()->pts);
        }
        if constexpr (std::is_same_v<T, IStreamAudio>) {
            read.samples += frame->GetSampleCount();
            if (frame->GetSampleCount() < SOUND_SAMPLES) ++read.cutFrames;
            read.silence += read.pendingSilence;
            read.pendingSilence = 0;
        }
        if (read.numbers.back() == frames - 1) break;
    }
    return read;
}

template <class T>
void ProduceAndRead(const Row& row)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto splitter = StreamSplitter<T>::Create();
    if constexpr (std::is_same_v<T, IStreamAudio>) {
        splitter->SetFormatCodec(Proc::IFormatCodecAudio::Create(SOUND));
    } else {
        splitter->SetFormatCodec(Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, PICTURE, Core::Rational(30)));
    }
    SkipCounter<typename T::DataType> observer;
    auto stream = splitter->CreateStream(row.sound ? "audio" : "video", &observer);
    stream->SetTimeShift(TimeShift::Create());

    Read read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read = ReadUntilTheLast(*stream, row.frames);
        done = true;
    });
    Produce<T>(row, *splitter, seed);
    // The reader ends with the last frame; one that lost it ends when the splitter stops.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    splitter->Stop();
    reader.join();

    ASSERT_EQ(static_cast<int>(read.numbers.size()), row.frames) << observer.skipped << " reported skipped";
    for (int i = 0; i < row.frames; ++i) ASSERT_EQ(read.numbers[static_cast<size_t>(i)], i) << "in the order pushed";
    EXPECT_EQ(observer.skipped, 0);
    EXPECT_EQ(observer.first, 1);
    if (row.sound) {
        EXPECT_EQ(read.samples, static_cast<long long>(row.frames) * SOUND_SAMPLES) << "every sample once";
        EXPECT_EQ(read.cutFrames, 0);
        EXPECT_EQ(read.silence, 0) << "no silence put in";
    }
}

class LiveProducer : public ::testing::TestWithParam<Row> {};

TEST_P(LiveProducer, ReachesTheReaderWhole)
{
    const Row& row = GetParam();
    if (row.sound) {
        ProduceAndRead<IStreamAudio>(row);
    } else {
        ProduceAndRead<IStreamVideo>(row);
    }
}

const Row ROWS[] = {
    {"PicturesWithin2ms", false, 300, 33'333, 2'000},
    {"PicturesWithin5ms", false, 300, 33'333, 5'000},
    {"PicturesFromAFasterCamera", false, 300, 32'000, 0},
    {"SoundWithin1ms", true, 469, 0, 1'000},  // 10 s of 1024-sample frames
    {"SoundWithin8ms", true, 469, 0, 8'000},
};

INSTANTIATE_TEST_SUITE_P(CaptureStream, LiveProducer, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace Quolin::Grabix
