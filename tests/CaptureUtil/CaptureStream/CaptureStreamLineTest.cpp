// The line GetData hands out. Streams of one time line start at 0 together, however far apart
// their producers delivered the first frames: the sound is cut to the sample at the start,
// the pictures begin with one at 0, and what lies before the start is dropped and reported.
// Later, sound that follows on is handed out as it comes, and the line is mended where it
// breaks. A pause is left out: the sound is cut to the sample where it begins and ends, and
// goes on without a hole.
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/LinePlacement.h"
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "tests/CaptureUtil/CaptureStream/StreamTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using Proc::IDataAudio;
using Proc::IDataVideo;
using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::LogCapture;
using Quolin::Test::Media;
using Quolin::Test::QueueCountsOf;
using Quolin::Test::RecordingObserver;
using Clock = std::chrono::steady_clock;

constexpr int SOUND_SAMPLES = 480;         // 10 ms at 48 kHz
constexpr long long SOUND_LENGTH = 10'000;
constexpr long long PICTURE_LENGTH = 33'333;
constexpr long long BASE = 1'000'000;  // an up-time for the first frames

boost::intrusive_ptr<const IDataAudio> Sound(long long time)
{
    auto sound = Proc::DataAudioFF::CreateBySampleCount(Media<IStreamAudio>::INFO, SOUND_SAMPLES);
    sound->Clear();
    sound->SetTime(time);
    return sound;
}

boost::intrusive_ptr<const IDataVideo> Picture(long long time)
{
    auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, Media<IStreamVideo>::INFO, nullptr);
    picture->SetTime(time);
    picture->SetDuration(PICTURE_LENGTH);
    return picture;
}

// Sound whose every sample tells where it was taken: the number of the sample at that
// up-time, modulo 30000 (s16, both channels).
int SampleNumber(long long upTime) { return static_cast<int>(upTime * 48 / 1000 % 30000); }

boost::intrusive_ptr<const IDataAudio> NumberedSound(long long time)
{
    auto sound = Proc::DataAudioFF::CreateBySampleCount(Media<IStreamAudio>::INFO, SOUND_SAMPLES);
    auto* samples = reinterpret_cast<int16_t*>(sound->GetAVFrame()->data[0]);
    const int first = SampleNumber(time);
    for (int i = 0; i < SOUND_SAMPLES; ++i) samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>((first + i) % 30000);
    sound->SetTime(time);
    return sound;
}

int FirstSampleNumber(const IDataAudio& sound) { return reinterpret_cast<const int16_t*>(sound.GetAVFrame()->data[0])[0]; }

// A recording's two streams on one time line, each from a splitter of its own.
struct Recording {
    Recording()
    {
        audioSplitter->SetFormatCodec(Media<IStreamAudio>::Format());
        videoSplitter->SetFormatCodec(Media<IStreamVideo>::Format());
        audio = audioSplitter->CreateStream("audio", &audioObserver);
        video = videoSplitter->CreateStream("video", &videoObserver);
        audio->SetTimeShift(line);
        video->SetTimeShift(line);
    }

    boost::intrusive_ptr<TimeShift> line = TimeShift::Create();
    boost::intrusive_ptr<IStreamProviderSplitter<IStreamAudio>> audioSplitter = StreamSplitter<IStreamAudio>::Create();
    boost::intrusive_ptr<IStreamProviderSplitter<IStreamVideo>> videoSplitter = StreamSplitter<IStreamVideo>::Create();
    RecordingObserver<IDataAudio> audioObserver;
    RecordingObserver<IDataVideo> videoObserver;
    boost::intrusive_ptr<ICaptureStream<IStreamAudio>> audio;
    boost::intrusive_ptr<ICaptureStream<IStreamVideo>> video;
};

struct StartCase {
    const char* name;
    long long soundFrom;     // up-time of the first sound
    long long picturesFrom;  // up-time of the first picture
    int firstSamples;        // of the first sound read
    long long firstSoundAt;  // on the line
    int droppedSounds;
    int firstPicture;  // which picture is read at 0
};

void PrintTo(const StartCase& startCase, std::ostream* out) { *out << startCase.name; }

class StreamsStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(StreamsStart, AtZeroTogether)
{
    const StartCase& c = GetParam();
    Recording recording;
    std::vector<boost::intrusive_ptr<const IDataAudio>> sounds;
    std::vector<boost::intrusive_ptr<const IDataVideo>> pictures;
    for (int i = 0; i < 6; ++i) {
        sounds.push_back(Sound(c.soundFrom + i * SOUND_LENGTH));
        recording.audioSplitter->PushFrame(sounds.back());
    }
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(Picture(c.picturesFrom + i * PICTURE_LENGTH));
        recording.videoSplitter->PushFrame(pictures.back());
    }

    auto sound = recording.audio->GetData();
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->GetTime(), c.firstSoundAt);
    EXPECT_EQ(sound->GetSampleCount(), c.firstSamples);
    auto next = recording.audio->GetData();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetTime(), sound->GetTime() + sound->GetDuration()) << "no hole and no overlap after the cut";
    EXPECT_EQ(next->GetAVFrame(), sounds[static_cast<size_t>(c.droppedSounds) + 1]->GetAVFrame());

    auto picture = recording.video->GetData();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetTime(), 0);
    EXPECT_EQ(picture->GetDuration(), PICTURE_LENGTH) << "the picture at 0 lasts its full period";
    EXPECT_EQ(picture->GetAVFrame(), pictures[static_cast<size_t>(c.firstPicture)]->GetAVFrame());

    // What lies before the line's start was never part of the recording: nothing is skipped.
    EXPECT_TRUE(recording.audioObserver.Skipped().empty());
    EXPECT_TRUE(recording.videoObserver.Skipped().empty());
    EXPECT_EQ(QueueCountsOf(recording.audio).accepted, 6 - c.droppedSounds);
    EXPECT_EQ(QueueCountsOf(recording.video).accepted, 3 - c.firstPicture);

    // Reported once the producer delivers again: the first frame put on the line, with its time.
    recording.audioSplitter->PushFrame(Sound(c.soundFrom + 6 * SOUND_LENGTH));
    const auto first = recording.audioObserver.First();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LE(first[0].time, c.firstSoundAt);
    EXPECT_GT(first[0].time + SOUND_LENGTH, 0) << "it reaches over the start, or begins just after";
}

// The sound from BASE on; the pictures from picturesFrom. 48 samples make a millisecond.
const StartCase START_CASES[] = {
    // The line starts with the first picture: 7 ms of the first sound are cut.
    {"TheSoundBeganEarlier", BASE, BASE + 7000, SOUND_SAMPLES - 7 * 48, 0, 0, 0},
    // The sound begins inside the first picture: the line starts with the second one, the
    // first sound is dropped and 3.333 ms of the second are cut.
    {"ThePicturesBeganEarlier", BASE + 20000, BASE, SOUND_SAMPLES - 160, 0, 1, 1},
    // Started together, a picture 0.6 ms ahead of the sound: the picture starts the line and
    // the sound follows 0.6 ms after, rather than a frame period of both being left out.
    {"ThePicturesBeganJustEarlier", BASE + 600, BASE, SOUND_SAMPLES, 600, 0, 0},
    {"Together", BASE, BASE, SOUND_SAMPLES, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(CaptureStream, StreamsStart, ::testing::ValuesIn(START_CASES),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

struct FollowCase {
    const char* name;
    long long offset;  // where the second sound is stamped, from the end of the first (us)
    long long gap;     // silence handed out before it
    long long time;    // where it goes out
    int samples;
};

void PrintTo(const FollowCase& followCase, std::ostream* out) { *out << followCase.name; }

// A sound stream on a line that starts at BASE, whose first sound, at BASE, has been read.
class SoundStream {
protected:
    SoundStream()
    {
        splitter->SetFormatCodec(Media<IStreamAudio>::Format());
        stream = splitter->CreateStream("audio", &observer);
        (*line)(BASE, "test");
        stream->SetTimeShift(line);
        splitter->PushFrame(Sound(BASE));
        first = stream->GetData();
    }

    boost::intrusive_ptr<IStreamProviderSplitter<IStreamAudio>> splitter = StreamSplitter<IStreamAudio>::Create();
    RecordingObserver<IDataAudio> observer;
    boost::intrusive_ptr<ICaptureStream<IStreamAudio>> stream;
    boost::intrusive_ptr<TimeShift> line = TimeShift::Create();
    boost::intrusive_ptr<IDataAudio> first;
};

class SoundThatFollows : public SoundStream, public ::testing::TestWithParam<FollowCase> {};

// Sound follows on sample for sample however its stamps jitter; a jump of the stamps long
// enough to be no jitter is believed at once: silence fills the hole, or what lies before the
// position is cut.
TEST_P(SoundThatFollows, GoesOnByItsSamplesOrMendsTheLine)
{
    const FollowCase& c = GetParam();
    ASSERT_TRUE(first);
    auto second = NumberedSound(BASE + SOUND_LENGTH + c.offset);
    splitter->PushFrame(second);

    if (c.gap > 0) {
        auto silence = stream->GetData();
        ASSERT_TRUE(silence);
        EXPECT_EQ(silence->GetTime(), SOUND_LENGTH);
        EXPECT_EQ(silence->GetDuration(), c.gap);
        EXPECT_TRUE(silence->IsFiller());
    }
    auto sound = stream->GetData();
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->GetTime(), c.time);
    EXPECT_EQ(sound->GetSampleCount(), c.samples);
    EXPECT_EQ(sound->GetDuration(), c.samples * 1'000'000LL / 48000);
    EXPECT_EQ(FirstSampleNumber(*sound), SampleNumber(BASE + SOUND_LENGTH + c.offset) + SOUND_SAMPLES - c.samples)
        << "the last samples, those after the cut";
    EXPECT_TRUE(observer.Skipped().empty());
}

constexpr long long WAIT = LinePlacement<IDataAudio>::DISCONT_WAIT;

const FollowCase FOLLOW_CASES[] = {
    {"ALittleLate", 7000, 0, SOUND_LENGTH, SOUND_SAMPLES},
    {"ALittleEarly", -7000, 0, SOUND_LENGTH, SOUND_SAMPLES},
    {"FarLater", WAIT, WAIT, SOUND_LENGTH + WAIT, SOUND_SAMPLES},
};

INSTANTIATE_TEST_SUITE_P(CaptureStream, SoundThatFollows, ::testing::ValuesIn(FOLLOW_CASES),
                         [](const ::testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// Sound its full queue dropped leaves a hole the stream knows of, however short: the sound
// after it goes out at its stamp, after silence, so that it stays with the pictures.
class SoundAfterALoss : public SoundStream, public ::testing::Test {};

TEST_F(SoundAfterALoss, GoesOutAtItsStampAfterSilence)
{
    constexpr long long MAX = static_cast<long long>(CaptureStreamBase<IStreamAudio>::MAX_QUEUED_FRAMES);
    ASSERT_TRUE(first);
    for (long long i = 1; i <= MAX + 1; ++i) splitter->PushFrame(Sound(BASE + i * SOUND_LENGTH));
    ASSERT_EQ(observer.Skipped().size(), 1u);

    auto silence = stream->GetData();
    ASSERT_TRUE(silence);
    EXPECT_TRUE(silence->IsFiller());
    EXPECT_EQ(silence->GetTime(), SOUND_LENGTH);
    EXPECT_EQ(silence->GetDuration(), SOUND_LENGTH);
    auto sound = stream->GetData();
    ASSERT_TRUE(sound);
    EXPECT_FALSE(sound->IsFiller());
    EXPECT_EQ(sound->GetTime(), 2 * SOUND_LENGTH);
}

// A pause from 25 ms to 103 ms after the start, in the middle of a sound and of a picture at
// both ends, set as the host sets it: before the frames taken after its start come. What
// lies inside it is left out without a report, and both lines go on where it began.
TEST(StreamsAcrossAPause, LeaveItOutCutToTheSample)
{
    Recording recording;
    constexpr long long PAUSE = 25'000, RESUME = 103'000;
    auto pushSounds = [&](int from, int to) {
        for (int i = from; i < to; ++i) recording.audioSplitter->PushFrame(NumberedSound(BASE + i * SOUND_LENGTH));
    };
    std::vector<boost::intrusive_ptr<const IDataVideo>> pushed;
    auto pushPictures = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            pushed.push_back(Picture(BASE + i * PICTURE_LENGTH));
            recording.videoSplitter->PushFrame(pushed.back());
        }
    };
    pushSounds(0, 2);
    pushPictures(0, 1);
    ASSERT_TRUE(recording.audio->GetData());  // the line starts at BASE
    // The picture at 0 came before the pause was set, and is cut all the same.
    recording.line->PauseAt(BASE + PAUSE);
    pushSounds(2, 10);
    pushPictures(1, 3);
    // The producer could not deliver a picture of the pause in time: no recorded picture is lost.
    recording.videoSplitter->SkipFrame(Picture(BASE + 2 * PICTURE_LENGTH));
    recording.line->ResumeAt(BASE + RESUME);
    pushSounds(10, 12);
    pushPictures(3, 5);

    struct Expected {
        long long time;
        int samples;
        int firstSample;  // its number: where it was taken
    };
    const Expected sounds[] = {
        {SOUND_LENGTH, SOUND_SAMPLES, SampleNumber(BASE + SOUND_LENGTH)},
        {2 * SOUND_LENGTH, 240, SampleNumber(BASE + 2 * SOUND_LENGTH)},  // up to the pause: 5 ms
        {PAUSE, 336, SampleNumber(BASE + RESUME)},                       // from the resume: 7 ms
        {PAUSE + 7000, SOUND_SAMPLES, SampleNumber(BASE + 11 * SOUND_LENGTH)},
    };
    for (const Expected& expected : sounds) {
        auto sound = recording.audio->GetData();
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->GetTime(), expected.time);
        EXPECT_EQ(sound->GetSampleCount(), expected.samples) << "at " << expected.time;
        EXPECT_EQ(FirstSampleNumber(*sound), expected.firstSample) << "at " << expected.time;
        EXPECT_EQ(sound->GetDuration(), expected.samples * 1'000'000LL / 48000) << "at " << expected.time;
    }

    // The picture at 0 lasts until the pause; the one the resume falls in is shown from it on.
    struct ExpectedPicture {
        long long time;
        long long duration;
        int picture;
    };
    const ExpectedPicture pictures[] = {
        {0, PAUSE, 0},
        {PAUSE, 4 * PICTURE_LENGTH - RESUME, 3},
        {4 * PICTURE_LENGTH - (RESUME - PAUSE), PICTURE_LENGTH, 4},
    };
    for (const ExpectedPicture& expected : pictures) {
        auto picture = recording.video->GetData();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetTime(), expected.time);
        EXPECT_EQ(picture->GetDuration(), expected.duration) << "at " << expected.time;
        EXPECT_EQ(picture->GetAVFrame()->data[0], pushed[static_cast<size_t>(expected.picture)]->GetAVFrame()->data[0])
            << "at " << expected.time;
    }
    EXPECT_TRUE(recording.audioObserver.Skipped().empty());
    EXPECT_TRUE(recording.videoObserver.Skipped().empty());
    // Every frame accepted was read: the first sound and those above, and the pictures.
    EXPECT_EQ(QueueCountsOf(recording.audio).accepted, 1 + static_cast<long long>(std::size(sounds)));
    EXPECT_EQ(QueueCountsOf(recording.video).accepted, static_cast<long long>(std::size(pictures)));
}

// A host that begins to read once its streams report their first frames gets the reports:
// the line's start waits for no reader.
TEST(StreamsStartTogether, TheirFirstFramesAreReportedWithoutAReader)
{
    // Alone on its line, a stream reports its first frame with it.
    auto splitter = StreamSplitter<IStreamAudio>::Create();
    RecordingObserver<IDataAudio> observer;
    auto alone = splitter->CreateStream("alone", &observer);
    alone->SetTimeShift(TimeShift::Create());
    splitter->PushFrame(Sound(BASE));
    ASSERT_EQ(observer.First().size(), 1u);
    EXPECT_EQ(observer.First()[0].time, 0);

    // Two on one line: each once both have delivered, the sound with its next frame.
    Recording recording;
    recording.audioSplitter->PushFrame(Sound(BASE));
    EXPECT_TRUE(recording.audioObserver.First().empty()) << "the line waits for the video";
    recording.videoSplitter->PushFrame(Picture(BASE + 5000));
    ASSERT_EQ(recording.videoObserver.First().size(), 1u);
    EXPECT_EQ(recording.videoObserver.First()[0].time, 0);
    recording.audioSplitter->PushFrame(Sound(BASE + SOUND_LENGTH));
    ASSERT_EQ(recording.audioObserver.First().size(), 1u);
    EXPECT_EQ(recording.audioObserver.First()[0].time, -5000) << "the first sound, reaching over the start";
}

// A stream that delivers nothing is waited for START_WAIT, reader or none: the other's next
// frame after that starts the line.
TEST(StreamsStartTogether, AStreamThatDeliversNothingIsWaitedForABoundedTime)
{
    Recording recording;
    const auto firstPushed = Clock::now();
    recording.audioSplitter->PushFrame(Sound(BASE));
    recording.audioSplitter->PushFrame(Sound(BASE + SOUND_LENGTH));
    if (Clock::now() - firstPushed < std::chrono::microseconds(TimeShift::START_WAIT)) {
        EXPECT_TRUE(recording.audioObserver.First().empty());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(TimeShift::START_WAIT));
    recording.audioSplitter->PushFrame(Sound(BASE + 2 * SOUND_LENGTH));
    ASSERT_EQ(recording.audioObserver.First().size(), 1u);
    EXPECT_EQ(recording.audioObserver.First()[0].time, 0);

    recording.videoSplitter->PushFrame(Picture(BASE + 700'000));
    auto picture = recording.video->GetData();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetTime(), 700'000) << "later than 0, where it was taken";
}

// A queue that fills before the line starts starts it, so that what it evicts is reported, and
// traced, with its time on the line, not the producer's up-time.
TEST(StreamsStartTogether, AQueueFullBeforeTheStartStartsTheLine)
{
    LogCapture log(4000);
    Recording recording;  // its sound never delivers
    constexpr long long MAX = static_cast<long long>(CaptureStreamBase<IStreamVideo>::MAX_QUEUED_FRAMES);
    constexpr long long APART = 10'000;  // a fast camera: the queue is full well before START_WAIT
    for (long long i = 0; i <= MAX; ++i) recording.videoSplitter->PushFrame(Picture(BASE + i * APART));
    const auto skipped = recording.videoObserver.Skipped();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].time, 0);
    ASSERT_EQ(recording.videoObserver.First().size(), 1u);
    EXPECT_EQ(recording.videoObserver.First()[0].time, 0);
    EXPECT_EQ(log.Count("video: Frame skipped 0"), 1);
    EXPECT_EQ(log.Count("video: Set frame #20 200 33333"), 1) << "the last, on the line";
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find(" 1000 "), std::string::npos) << line.text;
    auto picture = recording.video->GetData();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetTime(), APART);
}

// The video never delivers: the sound does not wait for it longer than a read time-out, and
// pictures that come later take their place after 0.
TEST(StreamsStartTogether, NotWaitingForeverForAStreamThatDeliversNothing)
{
    Recording recording;
    recording.audioSplitter->PushFrame(Sound(BASE));
    const auto start = Clock::now();
    auto sound = recording.audio->GetData();
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(CaptureStreamBase<IStreamAudio>::READ_TIMEOUT));
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->GetTime(), 0);
    EXPECT_EQ(sound->GetSampleCount(), SOUND_SAMPLES);

    recording.videoSplitter->PushFrame(Picture(BASE + 50'000));
    auto picture = recording.video->GetData();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetTime(), 50'000);
}

// Producers and readers of both streams on threads of their own, started together in every
// order: both streams hand out an unbroken line from 0, and every frame a stream accepted is
// read or reported skipped. Meant for ThreadSanitizer.
TEST(StreamsStartTogether, UnderConcurrentProducersAndReaders)
{
    constexpr int ROUNDS = 40;
    constexpr int SOUNDS = 60;    // within the queue bounds: nothing is evicted
    constexpr int PICTURES = 12;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<Recording> recordings(ROUNDS);

    for (Recording& recording : recordings) {
        const long long soundFrom = BASE + std::uniform_int_distribution<long long>(0, 80'000)(random);
        const long long picturesFrom = BASE + std::uniform_int_distribution<long long>(0, 80'000)(random);
        const unsigned roundSeed = static_cast<unsigned>(random());
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();

        auto produce = [&, started](auto& splitter, auto make, long long from, long long length, int count) {
            std::mt19937 pause(roundSeed);
            started.wait();
            for (int i = 0; i < count; ++i) {
                splitter->PushFrame(make(from + i * length));
                if (pause() % 4 == 0) std::this_thread::yield();
            }
        };
        // Reads until the frame that ends where the producer's last one does (sound: to the
        // sample, as it is counted by its samples), checking that
        // each begins where the last ended (sound: to the sample), the first at 0 or, where a
        // picture began just before it and started the line, up to lateStart after; gives how
        // many it read.
        auto read = [&recording, started](auto& stream, long long lastEnd, long long halfSample, long long lateStart) {
            started.wait();
            long long count = 0, expected = 0;
            do {
                auto frame = stream->GetData();
                if (!frame) break;
                if (count == 0 && frame->GetTime() > 0 && frame->GetTime() <= lateStart) expected = frame->GetTime();
                EXPECT_NEAR(frame->GetTime(), expected, halfSample) << "a hole or an overlap";
                expected = frame->GetTime() + frame->GetDuration();
                ++count;
            } while (expected + halfSample < recording.line->Map(lastEnd));
            return count;
        };

        const long long soundsEnd = soundFrom + SOUNDS * SOUND_LENGTH;
        const long long picturesEnd = picturesFrom + PICTURES * PICTURE_LENGTH;
        auto soundProducer = std::async(std::launch::async, [&] {
            produce(recording.audioSplitter, Sound, soundFrom, SOUND_LENGTH, SOUNDS);
        });
        auto pictureProducer = std::async(std::launch::async, [&] {
            produce(recording.videoSplitter, Picture, picturesFrom, PICTURE_LENGTH, PICTURES);
        });
        auto soundReader = std::async(std::launch::async, [&] { return read(recording.audio, soundsEnd, 10, 1000); });
        auto pictureReader = std::async(std::launch::async, [&] { return read(recording.video, picturesEnd, 0, 0); });
        go.set_value();
        soundProducer.get();
        pictureProducer.get();
        const long long soundsRead = soundReader.get();
        const long long picturesRead = pictureReader.get();

        const auto audioCounts = QueueCountsOf(recording.audio);
        const auto videoCounts = QueueCountsOf(recording.video);
        EXPECT_EQ(audioCounts.accepted, soundsRead + static_cast<long long>(recording.audioObserver.Skipped().size()));
        EXPECT_EQ(videoCounts.accepted, picturesRead + static_cast<long long>(recording.videoObserver.Skipped().size()));
        EXPECT_EQ(audioCounts.queued + videoCounts.queued, 0u);
        if (HasFailure()) break;
    }
    // Each stream takes 200 ms to go: let them go together.
    std::vector<std::future<void>> going;
    for (Recording& recording : recordings) {
        going.push_back(std::async(std::launch::async, [&recording] {
            recording.audio.reset();
            recording.video.reset();
        }));
    }
}

}  // namespace
}  // namespace Quolin::Grabix
