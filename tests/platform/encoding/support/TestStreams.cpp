/*
 * Generates predictable audio and video input for tests: sine tones, moving pictures and pictures
 * with missing planes. Both GetData() methods follow one path: step over the frames listed as
 * lost, compute the next frame's time, let WaitUntil() pace it, build and stamp the frame, and
 * pass it through HandOut(). After the last frame, or once Terminate() was called, they pass a
 * null pointer instead. Content and times follow from the position in the stream, so the same
 * options give the same data. Times are in microseconds.
 */
#include "tests/platform/encoding/support/TestStreams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"

namespace Quolin::Test {

template <class T>
void TestStreamBase<T>::Terminate()
{
    // The flag is set under the mutex so that a reader in WaitUntil() cannot check it, miss the
    // notification and then sleep on to its deadline.
    std::lock_guard<std::mutex> lock(mutex);
    terminated.store(true);
    terminatedSignal.notify_all();
}

template <class T>
bool TestStreamBase<T>::WaitUntil(long long time)
{
    if (terminated.load()) return false;
    if (!realTime) return true;
    // The clock starts at the first read rather than at construction, so time spent on setup does
    // not make the first frames late.
    if (!started) {
        started = true;
        startUpTime = Core::GetUpTime();
    }
    // With a start at 5000000, a frame time of 40000 and an up time of 5010000, this waits 30000
    // microseconds. A deadline already past returns at once, so a late reader catches up.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(startUpTime + time - Core::GetUpTime());
    std::unique_lock<std::mutex> lock(mutex);
    return !terminatedSignal.wait_until(lock, deadline, [&] { return terminated.load(); });
}

// The member templates are defined in this source file, so they are instantiated here for the two
// stream types that other files link against.
template class TestStreamBase<Proc::IStreamAudio>;
template class TestStreamBase<Proc::IStreamVideo>;

namespace {

// Sample must match the frame's format, because the planes are merely reinterpreted. Scale is the
// peak value in units of Sample.
template <class Sample>
void WriteTone(Proc::IDataAudio& frame, long long firstSample, double frequency, double scale, bool planar)
{
    const AVFrame* avFrame = frame.GetAVFrame();
    const int channels = avFrame->ch_layout.nb_channels;
    const int rate = avFrame->sample_rate;
    for (int i = 0; i < avFrame->nb_samples; ++i) {
        // The phase comes from the position in the whole stream, so the wave runs on without a
        // jump from one frame to the next.
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(firstSample + i) / rate;
        const auto value = static_cast<Sample>(std::sin(phase) * scale);
        for (int channel = 0; channel < channels; ++channel) {
            if (planar) {
                reinterpret_cast<Sample*>(avFrame->extended_data[channel])[i] = value;
            } else {
                // Interleaved samples share plane 0: in stereo, sample 3 of channel 1 lies at
                // index 3 * 2 + 1 = 7.
                reinterpret_cast<Sample*>(avFrame->extended_data[0])[i * channels + channel] = value;
            }
        }
    }
}

}  // namespace

boost::intrusive_ptr<ToneStream> ToneStream::Create(const ToneOptions& options) { return new ToneStream(options); }

ToneStream::ToneStream(const ToneOptions& options)
    : TestStreamBase(options.realTime), options(options), format(Proc::IFormatCodecAudio::Create(options.info))
{
}

boost::intrusive_ptr<Proc::IDataAudio> ToneStream::GetData()
{
    long long done = samplesRead.load();
    // The lists hold frame numbers, not sample positions. Since done is captured by reference, the
    // number is worked out afresh as the loop below moves on. With 1024 samples a frame and frame
    // 1 lost, the read after frame 0 goes from 1024 to 2048, which leaves a gap in the times.
    auto listed = [&](const std::vector<long long>& numbers) {
        return std::find(numbers.begin(), numbers.end(), done / options.frameSamples) != numbers.end();
    };
    while (done < options.totalSamples && listed(options.lost)) done += options.frameSamples;
    const long long time = options.startTime + Proc::AudioDuration(done, options.info.sampleRate);
    if (done >= options.totalSamples || !WaitUntil(time)) return HandOut(boost::intrusive_ptr<Proc::IDataAudio>());
    // The last frame may be short: of 48000 samples in frames of 1024, the 47th frame gets the
    // remaining 896.
    const int count = static_cast<int>(std::min<long long>(options.frameSamples, options.totalSamples - done));
    auto frame = Proc::DataAudioFF::CreateBySampleCount(options.info, count);
    switch (options.info.format) {
    // The scales give about the same loudness in each format, a little over a third of full scale,
    // and leave headroom against overflow.
    case Proc::SampleFmt::S16: WriteTone<int16_t>(*frame, done, options.frequency, 12000.0, false); break;
    case Proc::SampleFmt::S16P: WriteTone<int16_t>(*frame, done, options.frequency, 12000.0, true); break;
    case Proc::SampleFmt::S32: WriteTone<int32_t>(*frame, done, options.frequency, 7.8e8, false); break;
    case Proc::SampleFmt::FLT: WriteTone<float>(*frame, done, options.frequency, 0.4, false); break;
    case Proc::SampleFmt::FLTP: WriteTone<float>(*frame, done, options.frequency, 0.4, true); break;
    default: frame->Clear(); break;
    }
    // A filler replaces the tone but keeps its time and sample count, so the frames after it stay
    // in place.
    if (listed(options.fillers)) {
        frame->Clear();
        frame->SetFiller(true);
    }
    frame->SetTime(time);
    samplesRead.store(done + count);
    return HandOut(boost::intrusive_ptr<Proc::IDataAudio>(frame));
}

boost::intrusive_ptr<Proc::DataVideoFF> MakePatternPicture(Proc::PixFmt format, const Proc::FrameInfo& size, int number)
{
    // An RGBA picture: diagonal colour bands that move with the number, and a bright square
    // that travels across, then converted to format.
    const int width = size.width, height = size.height;
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    const int square = std::max(4, height / 6);
    // At 320x240 the square is 40 wide and has 280 positions, so number 50 gives 350 % 280 = 70.
    // The lower bound of 1 avoids a division by zero when the picture is no wider than the square.
    const int squareX = (number * 7) % std::max(1, width - square);
    const int squareY = height / 3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            const bool inSquare = x >= squareX && x < squareX + square && y >= squareY && y < squareY + square;
            // The casts wrap at 256, which repeats the bands across wide pictures and for high
            // numbers.
            pixel[0] = inSquare ? 250 : static_cast<uint8_t>(x + number * 3);
            pixel[1] = inSquare ? 250 : static_cast<uint8_t>(y * 2 + number);
            pixel[2] = inSquare ? 40 : static_cast<uint8_t>((x + y) / 2 + number * 5);
            pixel[3] = 255;
        }
    }
    const AVPixelFormat target = Proc::ToAVPixelFormat(format);
    // Alignment 1 packs the rows without padding; the size here and the plane pointers below must
    // use the same value.
    const int bytes = av_image_get_buffer_size(target, width, height, 1);
    if (bytes < 0) throw std::invalid_argument("Cannot make a test picture of this format");
    std::vector<uint8_t> converted(static_cast<size_t>(bytes));
    uint8_t* targetData[4] = {};
    int targetStride[4] = {};
    av_image_fill_arrays(targetData, targetStride, converted.data(), target, width, height, 1);
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
        sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, target, SWS_BICUBIC, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!scaler) throw std::invalid_argument("Cannot convert a test picture to this format");
    const uint8_t* sourceData[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {width * 4, 0, 0, 0};
    sws_scale(scaler.get(), sourceData, sourceStride, 0, height, targetData, targetStride);
    return Proc::DataVideoFF::Create(format, size, converted.data());
}

boost::intrusive_ptr<PatternStream> PatternStream::Create(const PatternOptions& options)
{
    return new PatternStream(options, {});
}

boost::intrusive_ptr<PatternStream> PatternStream::Create(const PatternOptions& options,
                                                          std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> pictures)
{
    return new PatternStream(options, std::move(pictures));
}

PatternStream::PatternStream(const PatternOptions& options, std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> given)
    : TestStreamBase(options.realTime),
      options(options),
      format(Proc::IFormatCodecVideo::Create(options.format, options.size, options.rate)),
      pictures(std::move(given))
{
    // Given pictures replace the drawn ones. GetData() takes a remainder by the number of
    // pictures, so without given ones distinctPictures must be at least 1.
    if (!pictures.empty()) return;
    for (int number = 0; number < options.distinctPictures; ++number) {
        pictures.push_back(MakePatternPicture(options.format, options.size, number));
    }
}

long long PatternStream::FrameTime(long long index) const
{
    // Multiplies before dividing and starts from the index each time, so rounding does not add up:
    // at 30000/1001 the times are 0, 33366, 66733, 100100.
    return options.startTime + index * 1000000LL * options.rate.denominator() / options.rate.numerator();
}

boost::intrusive_ptr<Proc::IDataVideo> PatternStream::GetData()
{
    while (next < options.frames && std::find(options.lost.begin(), options.lost.end(), next) != options.lost.end()) ++next;
    if (next >= options.frames || !WaitUntil(FrameTime(next))) return HandOut(boost::intrusive_ptr<Proc::IDataVideo>());
    // Pictures are reused in turn, with three of them frame 4 shows picture 1, so the time and
    // duration are set on a clone.
    auto frame = pictures[next % pictures.size()]->Clone(false);
    // A moved frame gets a shifted time stamp, but it is still paced by its regular time and its
    // duration is unchanged.
    const auto moved = options.moved.find(next);
    frame->SetTime(FrameTime(next) + (moved == options.moved.end() ? 0 : moved->second));
    // The difference of neighbouring frame times makes each duration end exactly where the next
    // regular frame starts, despite rounding. A lost frame is not covered by the one before it.
    frame->SetDuration(next + 1 == options.frames && options.lastDuration > 0 ? options.lastDuration
                                                                              : FrameTime(next + 1) - FrameTime(next));
    ++next;
    return HandOut(frame);
}

boost::intrusive_ptr<Proc::DataVideoFF> MakeBrokenPicture(Proc::PixFmt format, const Proc::FrameInfo& size,
                                                          int firstMissing, uint8_t byte)
{
    // The deleter frees the frame on each way out, including the throw below.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    frame->format = Proc::ToAVPixelFormat(format);
    frame->width = size.width;
    frame->height = size.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("Cannot make a test picture");
    // Fills the whole buffers, row padding included, so the planes that remain have known content.
    for (int buffer = 0; buffer < AV_NUM_DATA_POINTERS && frame->buf[buffer]; ++buffer) {
        std::memset(frame->buf[buffer]->data, byte, frame->buf[buffer]->size);
    }
    // Clears just the plane pointers. The memory still belongs to the buffer references and is
    // released with them. For a three-plane format, firstMissing 2 keeps the first two planes.
    for (int plane = firstMissing; plane < AV_NUM_DATA_POINTERS; ++plane) frame->data[plane] = nullptr;
    return Proc::DataVideoFF::Wrap(frame.get());
}

}  // namespace Quolin::Test
