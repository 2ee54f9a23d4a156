// The audio-histogram filter over real audio: a tone made of framework frames goes through
// libavfilter, and the pictures that come out are checked.

#include <cmath>
#include <deque>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/IFilterFactory.h"
#include "platform/media/ImplNames.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {
namespace {

// This rate also makes the numbers easy to follow: 48000 / 25 = 1920 samples to a picture, with no
// remainder.
constexpr int RATE = 48000;
// Less than one picture's worth at RATE (1920 samples), so pictures begin and end inside frames
// and the filter has to join samples across frame borders.
constexpr int FRAME_SAMPLES = 1024;
// ahistogram draws one picture per 1/25 s of samples.
constexpr int PICTURE_SAMPLES = RATE / 25;
// In microseconds, like the times in these tests: 1,000,000 / 25 = 40,000.
constexpr long long PICTURE_DURATION = 40000;

// 440 Hz at amplitude (1: full scale), stereo float planes at rate, frame after frame.
boost::intrusive_ptr<IDataAudio> ToneFrame(int rate, long long firstSample, long long time, float amplitude)
{
    auto frame = DataAudioFF::CreateBySampleCount(SampleInfo{rate, 2, SampleFmt::FLTP}, FRAME_SAMPLES);
    // GetAVFrame hands out a const frame. The cast lets the test fill the planes of a frame that
    // it has just made and not yet shared.
    AVFrame* samples = const_cast<AVFrame*>(frame->GetAVFrame());
    for (int channel = 0; channel < 2; ++channel) {
        // FLTP is planar, so each channel has its own plane; both get the same wave.
        float* plane = reinterpret_cast<float*>(samples->extended_data[channel]);
        for (int i = 0; i < FRAME_SAMPLES; ++i) {
            // The phase comes from the running sample number, not from i alone, so the wave goes
            // on without a jump where one frame meets the next.
            plane[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * (firstSample + i) / rate));
        }
    }
    frame->SetTime(time);
    return frame;
}

// An audio stream over frames made in advance; it ends when they are used up.
class ListStream final : public virtual IStreamAudio {
public:
    // destroyed may be null; otherwise the destructor writes to it, so the flag must outlive the
    // stream.
    explicit ListStream(bool* destroyed = nullptr, int rate = RATE) : destroyed(destroyed), rate(rate) {}

    // count frames from time on, back to back.
    void AddTone(int count, long long time, float amplitude = 0.5f)
    {
        // samples runs on from one call to the next, so a second stretch continues the wave even
        // when its time lies after a hole.
        for (int i = 0; i < count; ++i, samples += FRAME_SAMPLES) {
            // Taken from the whole sample count, so rounding does not add up: at 48000 Hz the
            // fourth frame starts 3072 samples in, at 64,000 us, where three rounded steps of
            // 21,333 us would give 63,999.
            const long long offset = AudioDuration(static_cast<long long>(i) * FRAME_SAMPLES, rate);
            frames.push_back(ToneFrame(rate, samples, time + offset, amplitude));
        }
    }

    boost::intrusive_ptr<IDataAudio> GetData() override
    {
        // Null stands for both ways to end. After Terminate, frames still in the queue stay there
        // and are not handed out.
        if (terminated || frames.empty()) return nullptr;
        auto frame = frames.front();
        frames.pop_front();
        return frame;
    }
    boost::intrusive_ptr<IFormatCodecAudio> GetFormatCodec() override
    {
        return IFormatCodecAudio::Create(SampleInfo{rate, 2, SampleFmt::FLTP});
    }
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(); }
    // An arbitrary number that is easy to recognise when the filter passes it on.
    long long GetDuration() override { return 1234; }
    long long GetPosition() override { return 0; }
    boost::intrusive_ptr<IData> GetDataBase() override { return GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Core::Property StreamOp9() override { return Core::Property(); }
    void Terminate() override { terminated = true; }
    bool IsTerminated() override { return terminated; }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

    bool terminated = false;

private:
    // Private, so that a stream can only live on the heap and die with its last reference; one on
    // the stack would not compile.
    ~ListStream() override
    {
        if (destroyed) *destroyed = true;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    bool* destroyed;
    const int rate;
    std::deque<boost::intrusive_ptr<IDataAudio>> frames;
    long long samples = 0;
};

// A width of 0 leaves the filter's settings alone and ignores height, so a test can see the size
// the filter starts with. A filter that was not made throws here, before a test can use the null
// pointer.
boost::intrusive_ptr<IFilterVideo> Histogram(const boost::intrusive_ptr<IStreamAudio>& source, int width, int height)
{
    auto filter = CreateFilterFactory()->CreateFilter(source, ImplNames::DEFAULT);
    if (!filter) throw std::logic_error("no filter");
    if (width) {
        SettingsAudioHistogram settings;
        settings.width = width;
        settings.height = height;
        filter->SetSettings(settings);
    }
    return filter;
}

// Reads until the first null, so the source has to end or be terminated, or this would not return.
std::vector<boost::intrusive_ptr<IDataVideo>> ReadAll(IStreamVideo& stream)
{
    std::vector<boost::intrusive_ptr<IDataVideo>> pictures;
    while (auto picture = stream.GetData()) pictures.push_back(picture);
    return pictures;
}

// The columns of the picture that hold a luma sample brighter than mid-grey. The histogram
// has one column per amplitude and draws its bars in white on black: a tone spreads over
// many amplitudes, silence fills the first column only.
int BrightColumns(const IDataVideo& picture)
{
    const AVFrame* frame = picture.GetAVFrame();
    int columns = 0;
    for (int x = 0; x < frame->width; ++x) {
        for (int y = 0; y < frame->height; ++y) {
            // Rows may be padded, so the step from row to row is linesize, not width. Plane 0 of
            // YUV420P is the luma.
            if (frame->data[0][static_cast<ptrdiff_t>(y) * frame->linesize[0] + x] > 128) {
                ++columns;
                // One bright sample settles the column, which keeps the result between 0 and the
                // width.
                break;
            }
        }
    }
    return columns;
}

TEST(AudioHistogramFilter, DrawsATone520x390OnTheAudiosTimeLine)
{
    // Two stretches of tone with a one-second hole between them, starting at 5 s.
    constexpr long long START = 5000000, SECOND_START = 6500000;
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    audio->AddTone(24, START);  // 24 * 1024 samples = 12.8 pictures
    // The first stretch lasts 24576 / 48000 s = 512,000 us and ends at 5,512,000, so the hole
    // before this one is 988,000 us long.
    audio->AddTone(24, SECOND_START);
    auto filter = Histogram(audio, 520, 390);
    // Asked before any picture is read: the format has to follow from the settings alone.
    EXPECT_EQ(filter->GetFormatCodec()->GetFrameInfo(), (FrameInfo{520, 390}));

    const auto pictures = ReadAll(*filter);
    // Both stretches together hold 49152 samples, or 25.6 pictures. The bounds leave room for how
    // the hole and the incomplete last picture are handled.
    ASSERT_GE(pictures.size(), 24u);
    EXPECT_LE(pictures.size(), 27u);
    EXPECT_EQ(pictures.front()->GetTime(), START);
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& picture = *pictures[i];
        EXPECT_EQ(picture.GetFrameInfo(), (FrameInfo{520, 390}));
        EXPECT_EQ(picture.GetPixelFormat(), PixFmt::YUV420P);
        EXPECT_EQ(picture.GetDuration(), PICTURE_DURATION);
        EXPECT_GE(BrightColumns(picture), 50);
        if (i == 0) continue;
        const long long step = picture.GetTime() - pictures[i - 1]->GetTime();
        EXPECT_GT(step, 0);
        // Within a stretch pictures follow each other; across the hole, time jumps with it.
        if (picture.GetTime() < SECOND_START - PICTURE_DURATION) {
            EXPECT_EQ(step, PICTURE_DURATION);
        }
    }
    const long long secondStretchEnd = SECOND_START + AudioDuration(24 * FRAME_SAMPLES, RATE);
    EXPECT_GE(pictures.back()->GetTime(), SECOND_START);
    // The second stretch ends at 6,500,000 + 512,000 = 7,012,000, and the last picture has to
    // start before that.
    EXPECT_LT(pictures.back()->GetTime(), secondStretchEnd);
    // The position is where the last picture ends, not where it starts.
    EXPECT_EQ(filter->GetPosition(), pictures.back()->GetTime() + PICTURE_DURATION);

    // It ends with its source, and stays ended.
    EXPECT_TRUE(filter->IsTerminated());
    EXPECT_EQ(filter->GetData(), nullptr);
}

TEST(AudioHistogramFilter, APictureLastsTheSamplesItShowsAtEveryRate)
{
    // ahistogram draws one picture per 1/25 s of samples at every rate, so each picture
    // lasts 40 ms and the next one starts where it ends.
    for (int rate : {8000, 16000, 22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        boost::intrusive_ptr<ListStream> audio(new ListStream(nullptr, rate));
        // The division rounds down and the extra frame makes up for it, so there are at least six
        // full pictures: at 8000 Hz, 6 * 320 / 1024 + 1 = 2 frames, which is 2048 samples or 6.4
        // pictures.
        audio->AddTone(6 * (rate / 25) / FRAME_SAMPLES + 1, 0);
        const auto pictures = ReadAll(*Histogram(audio, 64, 48));
        ASSERT_GE(pictures.size(), 6u);
        // Stops one short of the end, as each picture is compared with the one after it; the
        // duration of the last one is left unchecked.
        for (size_t i = 0; i + 1 < pictures.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pictures[i]->GetDuration(), PICTURE_DURATION);
            EXPECT_EQ(pictures[i + 1]->GetTime() - pictures[i]->GetTime(), pictures[i]->GetDuration());
        }
    }
}

TEST(AudioHistogramFilter, APictureHasTheTimeOfItsFirstSampleToTheMicrosecond)
{
    // Two stretches of tone starting off the 1/25 s grid, with a hole between them. Picture k
    // shows the samples from k * (rate / 25) on, counted over both stretches.
    struct Case {
        int rate;
        long long start;
        long long secondStart;
    };
    for (const Case& c : {Case{48000, 5010000, 6512345}, Case{44100, 1, 700123}, Case{8000, 123457, 3000001}}) {
        SCOPED_TRACE(c.rate);
        constexpr int FRAMES = 12;
        boost::intrusive_ptr<ListStream> audio(new ListStream(nullptr, c.rate));
        audio->AddTone(FRAMES, c.start);
        audio->AddTone(FRAMES, c.secondStart);
        const auto pictures = ReadAll(*Histogram(audio, 64, 48));
        const long long samplesPerPicture = c.rate / 25, firstStretch = FRAMES * FRAME_SAMPLES;
        // Rounded up, because samples left over at the end still make a picture: at 48000 Hz,
        // 24576 samples / 1920 = 12.8, so 13 pictures.
        ASSERT_EQ(pictures.size(), static_cast<size_t>((2 * firstStretch + samplesPerPicture - 1) / samplesPerPicture));
        for (size_t k = 0; k < pictures.size(); ++k) {
            SCOPED_TRACE(k);
            const long long first = static_cast<long long>(k) * samplesPerPicture;
            // The first sample alone decides the stretch, even for a picture that spans the hole.
            // At 48000 Hz picture 6 starts at sample 11520, before 12288, so at 5,250,000 us;
            // picture 7 starts 1152 samples into the second stretch, at 6,536,345 us.
            const double expected = first < firstStretch
                                        ? c.start + first * 1e6 / c.rate
                                        : c.secondStart + (first - firstStretch) * 1e6 / c.rate;
            // Picture times are whole microseconds while expected keeps its fraction, hence the
            // tolerance of one.
            EXPECT_NEAR(static_cast<double>(pictures[k]->GetTime()), expected, 1.0);
        }
    }
}

TEST(AudioHistogramFilter, DrawsSilenceDark)
{
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    // 2 * 1920 / 1024 + 1 = 4 frames, a little more than two pictures of silence.
    audio->AddTone(2 * PICTURE_SAMPLES / FRAME_SAMPLES + 1, 0, 0.0f);
    const auto pictures = ReadAll(*Histogram(audio, 520, 390));
    ASSERT_FALSE(pictures.empty());
    for (const auto& picture : pictures) EXPECT_LE(BrightColumns(*picture), 2);
}

TEST(AudioHistogramFilter, KeepsTheFiltersOwnSizeUntilToldAndAppliesANewSizeToLaterPictures)
{
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    // Nine frames hold 4.8 pictures, so there is still sound to draw after the first picture has
    // been read and the size changed.
    audio->AddTone(4 * PICTURE_SAMPLES / FRAME_SAMPLES + 2, 0);
    auto filter = Histogram(audio, 0, 0);
    EXPECT_EQ(filter->GetFormatCodec()->GetFrameInfo(), (FrameInfo{1280, 720}));
    auto first = filter->GetData();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetFrameInfo(), (FrameInfo{1280, 720}));

    SettingsAudioHistogram settings;
    settings.width = 320;
    settings.height = 240;
    filter->SetSettings(settings);
    EXPECT_EQ(filter->GetFormatCodec()->GetFrameInfo(), (FrameInfo{320, 240}));
    const auto later = ReadAll(*filter);
    ASSERT_FALSE(later.empty());
    // Holds from the very next picture on: none of the old size may come out after SetSettings.
    for (const auto& picture : later) EXPECT_EQ(picture->GetFrameInfo(), (FrameInfo{320, 240}));
}

TEST(AudioHistogramFilter, HoldsItsSourceAndPassesTerminateOn)
{
    bool destroyed = false;
    boost::intrusive_ptr<ListStream> audio(new ListStream(&destroyed));
    audio->AddTone(10, 0);
    // A plain pointer adds no reference. Once audio is reset only the filter keeps the stream
    // alive, so source may be used until filter.reset() and not after.
    ListStream* source = audio.get();
    auto filter = Histogram(audio, 520, 390);
    audio.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(filter->GetDuration(), 1234);
    // Reads one picture first, so Terminate meets a filter at work with sound left; the null
    // further down then comes from Terminate, not from an empty source.
    ASSERT_NE(filter->GetData(), nullptr);

    filter->Terminate();
    EXPECT_TRUE(source->terminated);
    EXPECT_TRUE(filter->IsTerminated());
    EXPECT_EQ(filter->GetData(), nullptr);
    filter.reset();
    EXPECT_TRUE(destroyed);
}

TEST(AudioHistogramFilter, AnEmptySourceGivesNoPictures)
{
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    auto filter = Histogram(audio, 520, 390);
    EXPECT_EQ(filter->GetData(), nullptr);
    EXPECT_TRUE(filter->IsTerminated());
}

TEST(AudioHistogramFilter, AGraphFFmpegRefusesIsReportedWithItsReason)
{
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    audio->AddTone(2, 0);
    // Made outside the try block: creating the filter and setting the size must succeed, and the
    // refusal has to come from the first GetData.
    auto filter = Histogram(audio, 100000, 100000);
    try {
        filter->GetData();
        FAIL() << "no exception";
    } catch (const MediaError& error) {
        // FFmpeg's error codes are negative.
        EXPECT_LT(error.Code(), 0);
        EXPECT_FALSE(error.Action().empty());
    }
}

TEST(FilterFactory, KnowsOnlyTheDefaultImplementationAndNeedsASource)
{
    auto factory = CreateFilterFactory();
    boost::intrusive_ptr<ListStream> audio(new ListStream);
    // An unknown name is an ordinary answer, null, while a missing source is a caller's mistake
    // and throws.
    EXPECT_EQ(factory->CreateFilter(audio, "no such filter"), nullptr);
    EXPECT_NE(factory->CreateFilter(audio, ImplNames::DEFAULT), nullptr);
    EXPECT_THROW(factory->CreateFilter(nullptr, ImplNames::DEFAULT), std::invalid_argument);
}

}  // namespace
}  // namespace Quolin::Proc
