// The encoder's choice of container and codecs, its settings as they reach the file, and
// what it does with the processor's reports. Real files, checked with ffprobe and decoded.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "CaptureUtil/Encoder/Encoder.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/MovBox.h"
#include "tests/CaptureUtil/Encoder/support/CaptureFeed.h"
#include "tests/platform/encoding/EncodingHelpers.h"
#include "tests/support/MediaReaders.h"

namespace Quolin::Grabix {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;
using Quolin::Test::EventRecorder;
using Quolin::Test::HiddenEncoders;
using Quolin::Test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Samples per second, and so also the number of samples in one second of tone.
constexpr int RATE = 48000;
constexpr int FRAMES = 30;  // one second at 30 fps

boost::intrusive_ptr<Proc::IStreamAudio> OneSecondOfTone()
{
    // Blocks of 1024 samples: 48000 / 1024 is 46.875, so a second takes 47 blocks, the number of
    // audio frames that a test below expects.
    return Quolin::Test::ToneStream::Create({{RATE, 2, SampleFmt::S16}, 1024, RATE});
}

// The length follows from both arguments: the default 30 pictures at 30/1 last one second, but 3
// pictures at 1/1 last three.
boost::intrusive_ptr<Proc::IStreamVideo> OneSecondOfPictures(PixFmt format, Core::Rational rate = {30, 1},
                                                             long long frames = FRAMES)
{
    return Quolin::Test::PatternStream::Create({format, {160, 120}, rate, frames, false, 10});
}

// Every encoder of each codec id.
std::vector<std::string> EncodersOf(const std::vector<const std::string*>& codecIds)
{
    std::vector<std::string> names;
    for (const std::string* codecId : codecIds) {
        // The qualified name calls the helper that takes a single codec id; unqualified, it would
        // mean this function.
        for (const std::string& name : Quolin::Test::EncodersOf(*codecId)) names.push_back(name);
    }
    return names;
}

// Records through a new encoder and waits for its end; gives the extension.
std::string Record(EventRecorder& events, const boost::intrusive_ptr<Proc::IStreamAudio>& audio,
                   const boost::intrusive_ptr<Proc::IStreamVideo>& video, const std::string& path)
{
    auto encoder = Encoder::Create(&events);
    std::string extension;
    encoder->Start(extension, audio, video, path);
    // The encoder is destroyed when this function returns, so the end is awaited first. The events
    // belong to the caller and outlive it, so they can still be read afterwards.
    EXPECT_TRUE(events.WaitForEnd());
    return extension;
}

// A recording fed as a host feeds it: the generated sound and pictures go through splitters
// into capture streams that share one time line.
class SplitterRecording {
public:
    SplitterRecording(bool withAudio, PixFmt video)
    {
        const auto timeShift = TimeShift::Create();
        // Read once for both streams: two readings would differ, and shift sound and pictures
        // against each other.
        const long long base = Core::GetUpTime();
        // A stream that is not wanted leaves its optional empty, and Run then hands the encoder a
        // null in its place.
        if (withAudio) audio.emplace(OneSecondOfTone(), timeShift, base);
        // The parameter hides the member of the same name, hence this->.
        if (video != PixFmt::NONE) this->video.emplace(OneSecondOfPictures(video), timeShift, base);
    }

    // Records into path through a new encoder reporting to events, until the end.
    std::string Run(EventRecorder& events, const std::string& path)
    {
        auto encoder = Encoder::Create(&events);
        std::string extension;
        // The encoder gets its streams before the feeds are started, and the feeds are joined
        // after the end but before the encoder goes out of scope.
        encoder->Start(extension, audio ? audio->Stream() : nullptr, video ? video->Stream() : nullptr, path);
        if (audio) audio->Start();
        if (video) video->Start();
        EXPECT_TRUE(events.WaitForEnd());
        if (audio) audio->Join();
        if (video) video->Join();
        return extension;
    }

    // Public so that a test can ask each feed how much it skipped after Run; empty where the
    // stream was not wanted.
    std::optional<Quolin::Test::CaptureFeed<Proc::IStreamAudio>> audio;
    std::optional<Quolin::Test::CaptureFeed<Proc::IStreamVideo>> video;
};

// One set of streams with the codecs taken away from it, and what the resulting file must look
// like to ffprobe.
struct RowCase {
    const char* name;
    bool audio;
    PixFmt video;  // NONE: no video
    std::vector<const std::string*> hidden;  // codecs without encoders
    const char* extension;
    const char* probedFormat;
    const char* probedAudio;
    const char* probedVideo;
    const char* probedPixelFormat;
};

// GoogleTest finds this by the argument's type and prints the name instead of the bytes of the
// struct.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

class EncoderRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(EncoderRows, PickTheFirstRowThatFitsAndWriteIt)
{
    const RowCase& c = GetParam();
    // The encoders stay hidden for as long as this object lives, so it is made before the
    // recording. With MP3 and AAC hidden, sound alone can use neither of its first two rows and
    // ends up as wav.
    HiddenEncoders hidden(EncodersOf(c.hidden));
    TempDir dir;
    const std::string path = dir.File("recording");
    EventRecorder events;
    SplitterRecording recording(c.audio, c.video);
    EXPECT_EQ(recording.Run(events, path), c.extension);
    // An ASSERT, since probing makes sense only for a finished file; on failure the reported error
    // is printed.
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    if (recording.audio) {
        // Frames lost in the feed would upset the counts below for a reason outside the encoder,
        // so that is ruled out first.
        EXPECT_EQ(recording.audio->Skipped(), 0);
    }
    if (recording.video) {
        EXPECT_EQ(recording.video->Skipped(), 0);
    }

    const Quolin::Test::ProbeResult probe = Quolin::Test::Probe(path);
    EXPECT_EQ(probe.format.at("format_name"), c.probedFormat);
    EXPECT_EQ(probe.streams.size(), (c.audio ? 1u : 0u) + (c.video != PixFmt::NONE ? 1u : 0u));
    if (c.audio) {
        const auto audio = probe.Stream("audio");
        EXPECT_EQ(audio.at("codec_name"), c.probedAudio);
        EXPECT_EQ(audio.at("sample_rate"), std::to_string(RATE));
        EXPECT_EQ(audio.at("channels"), "2");
    }
    if (c.video != PixFmt::NONE) {
        const auto video = probe.Stream("video");
        EXPECT_EQ(video.at("codec_name"), c.probedVideo);
        EXPECT_EQ(video.at("pix_fmt"), c.probedPixelFormat);
        // ffprobe finds this number by reading through the file, not from a header, so it shows
        // that all 30 pictures are really there.
        EXPECT_EQ(video.at("nb_read_frames"), std::to_string(FRAMES));
    }
    if (std::string(c.extension) != "aac") {  // ADTS has no time stamps to give a duration
        // Compressed sound comes in whole blocks, so the length can be slightly off: a block of
        // 1024 samples lasts 0.021 s, within the 0.033 s of one picture.
        EXPECT_NEAR(std::stod(probe.format.at("duration")), 1.0, 1.0 / 30) << "one frame";
    }
    EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
}

// ffprobe names the reader and not the file type: one reader serves the whole MOV and MP4 family,
// another both Matroska and WebM.
const char* const MOV = "mov,mp4,m4a,3gp,3g2,mj2";
const char* const MATROSKA = "matroska,webm";
// Addresses, so that no string is read during static initialisation, when one defined in another
// source file may not be constructed yet. EncodersOf reads them later, while a test runs.
const std::string* const H264 = &Proc::CODEC_ID_H264;
const std::string* const QTRLE = &Proc::CODEC_ID_QTRLE;
const std::string* const AAC = &Proc::CODEC_ID_AAC;
const std::string* const MP3 = &Proc::CODEC_ID_MP3;

// The cases remove codecs until another row fits. Packed RGB with sound gives mov with qtrle;
// without qtrle it becomes mkv with h264; without aac neither of these fits, and mjpeg with
// pcm_s16le is left. Pictures alone need no sound codec, so there hiding aac changes nothing.
INSTANTIATE_TEST_SUITE_P(
    OutputFormats, EncoderRows,
    ::testing::Values(
        RowCase{"MovForPackedRgb", true, PixFmt::BGRA, {}, "mov", MOV, "aac", "qtrle", "argb"},
        RowCase{"MatroskaH264ForYuv", true, PixFmt::YUV420P, {}, "mkv", MATROSKA, "aac", "h264", "yuv420p"},
        RowCase{"MatroskaMjpegWithoutH264", true, PixFmt::NV12, {H264}, "mkv", MATROSKA, "pcm_s16le", "mjpeg", "yuvj420p"},
        RowCase{"Mp3ForSoundOnly", true, PixFmt::NONE, {}, "mp3", "mp3", "mp3", "", ""},
        RowCase{"AacWithoutMp3", true, PixFmt::NONE, {MP3}, "aac", "aac", "aac", "", ""},
        RowCase{"WavWithoutMp3OrAac", true, PixFmt::NONE, {MP3, AAC}, "wav", "wav", "pcm_s16le", "", ""},
        RowCase{"PackedRgbWithoutQtrle", true, PixFmt::BGRA, {QTRLE}, "mkv", MATROSKA, "aac", "h264", "yuv420p"},
        RowCase{"PackedRgbWithoutAac", true, PixFmt::RGB24, {AAC}, "mkv", MATROSKA, "pcm_s16le", "mjpeg", "yuvj420p"},
        RowCase{"PicturesOnlyNeedNoAudioCodec", false, PixFmt::BGRA, {AAC}, "mov", MOV, "", "qtrle", "argb"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

// The boxes at the top of a MOV file, in order.
std::vector<std::string> TopLevelBoxes(const std::string& path)
{
    const std::string bytes = Quolin::Test::ReadFileBytes(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<std::string> boxes;
    Proc::MovBox box;
    // A box's size counts its own header too, so adding it to the offset leads to the next box.
    for (size_t offset = 0; offset < bytes.size(); offset += box.size) {
        if (!Proc::ReadMovBox(data + offset, bytes.size() - offset, bytes.size() - offset, &box)) {
            // Without a readable box there is no size to go on by, so the walk ends. The marker
            // makes a comparison with the expected list fail with a visible reason.
            boxes.push_back("(cut short)");
            break;
        }
        boxes.push_back(box.type);
    }
    return boxes;
}

// A finished MOV is a standard file: its media in one mdat, and one header after it whose
// sample tables index all of it, as a file never fragmented has. Every reader then finds its
// length, its frame count and its frame rate; VLC opens it without a complaint about its
// tables. The sound's priming is left out, so that both streams start at 0 and the file lasts
// as long as what was recorded.
TEST(EncoderFiles, AFinishedMovIsAStandardFileThatEveryReaderReads)
{
    using ::testing::Each;
    using ::testing::Not;
    struct Case {
        const char* name;
        bool audio;
    };
    for (const Case& c : {Case{"sound and pictures", true}, Case{"pictures only", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("recording");
        EventRecorder events;
        // Three seconds, to match the 90 pictures at 30 fps. It is made in both cases but handed
        // over only where the case wants sound.
        const auto tone = Quolin::Test::ToneStream::Create({{RATE, 2, SampleFmt::S16}, 1024, 3 * RATE});
        EXPECT_EQ(Record(events, c.audio ? tone : nullptr, OneSecondOfPictures(PixFmt::BGRA, {30, 1}, 3 * FRAMES), path),
                  "mov");
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        // The last size reported must already include the header that is written after the media.
        EXPECT_EQ(events.LastBytes(), static_cast<long long>(std::filesystem::file_size(path)));
        // The list must match exactly, so a leftover fragment header or a second mdat fails here.
        EXPECT_THAT(TopLevelBoxes(path), ElementsAre("ftyp", "mdat", "moov"));

        const Quolin::Test::ProbeResult probe = Quolin::Test::Probe(path);
        // The tolerance of 1 ms is far below the 21 ms of one sound block, so priming left in the
        // length would show.
        EXPECT_NEAR(std::stod(probe.format.at("duration")), 3.0, 0.001);
        const auto video = probe.Stream("video");
        EXPECT_EQ(video.at("nb_frames"), std::to_string(3 * FRAMES)) << "the header's own count";
        EXPECT_EQ(video.at("nb_read_frames"), std::to_string(3 * FRAMES));
        EXPECT_NEAR(std::stod(video.at("start_time")), 0.0, 1e-6);
        if (c.audio) {
            EXPECT_NEAR(std::stod(probe.Stream("audio").at("start_time")), 0.0, 1e-6) << "the priming left out";
            EXPECT_NEAR(std::stod(probe.Stream("audio").at("duration")), 3.0, 0.001);
            // mutagen's length is the sound track's media, its priming included (as in ffmpeg's own files).
            EXPECT_NEAR(Quolin::Test::MutagenLength(path), 3.0 + 1024.0 / RATE, 0.001);
        }
        EXPECT_NEAR(Quolin::Test::DiscoveredDuration(path), 3.0, 0.001);
        EXPECT_EQ(Quolin::Test::DiscoveredFrameRate(path), "30/1");
        // The answer gives frame count, rate mode, rate and duration in ms: 90 pictures at a
        // constant 30 fps last 3000 ms.
        EXPECT_EQ(Quolin::Test::MediaInfo(path, "Video;%FrameCount% %FrameRate_Mode% %FrameRate% %Duration%"),
                  "90 CFR 30.000 3000");
        const std::vector<std::string> complaints = Quolin::Test::VlcComplaints(path);
        // Only complaints about tables and fragments count; other messages may appear, and an
        // empty list passes as well.
        for (const char* tableComplaint : {"no chunk defined", "STTS table of 0 entries", "Fragment"}) {
            EXPECT_THAT(complaints, Each(Not(HasSubstr(tableComplaint))));
        }
        EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
    }
}

struct ChoiceCase {
    const char* name;
    bool audio;
    PixFmt video;  // NONE: no video
    // Names a container, a picture codec or both. What it names narrows the rows that are
    // considered; the sound codec cannot be named and comes with the row.
    OutputChoice choice;
    const char* extension;
    const char* probedFormat;
    const char* probedAudio;
    const char* probedVideo;  // "" without video
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class EncoderChoices : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(EncoderChoices, TakeOnlyTheRowsChosen)
{
    const ChoiceCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("recording");
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    // Otherwise like Start: the extension is returned at once and the end arrives as a report.
    encoder->StartWith(extension, c.audio ? OneSecondOfTone() : nullptr,
                       c.video != PixFmt::NONE ? OneSecondOfPictures(c.video) : nullptr, path, c.choice);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(extension, c.extension);
    const Quolin::Test::ProbeResult probe = Quolin::Test::Probe(path);
    EXPECT_EQ(probe.format.at("format_name"), c.probedFormat);
    // Each case below has sound, so this is not conditional; a case without it would need a test
    // on c.audio first.
    EXPECT_EQ(probe.Stream("audio").at("codec_name"), c.probedAudio);
    if (*c.probedVideo) {
        EXPECT_EQ(probe.Stream("video").at("codec_name"), c.probedVideo);
        EXPECT_EQ(probe.Stream("video").at("nb_read_frames"), std::to_string(FRAMES));
    }
    EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(
    OutputFormats, EncoderChoices,
    ::testing::Values(
        ChoiceCase{"WavForSound", true, PixFmt::NONE, {"wav", ""}, "wav", "wav", "pcm_s16le", ""},
        ChoiceCase{"AacForSound", true, PixFmt::NONE, {"aac", ""}, "aac", "aac", "aac", ""},
        ChoiceCase{"Mp3ForSound", true, PixFmt::NONE, {"mp3", ""}, "mp3", "mp3", "mp3", ""},
        ChoiceCase{"MjpegInMatroska", true, PixFmt::YUV420P, {"mkv", Proc::CODEC_ID_MJPEG}, "mkv", MATROSKA,
                   "pcm_s16le", "mjpeg"},
        ChoiceCase{"MjpegWithoutAContainer", true, PixFmt::BGRA, {"", Proc::CODEC_ID_MJPEG}, "mkv", MATROSKA,
                   "pcm_s16le", "mjpeg"},
        ChoiceCase{"MatroskaForPackedRgb", true, PixFmt::BGRA, {"mkv", ""}, "mkv", MATROSKA, "aac", "h264"},
        ChoiceCase{"H264WithoutAContainer", true, PixFmt::BGRA, {"", Proc::CODEC_ID_H264}, "mkv", MATROSKA, "aac",
                   "h264"},
        ChoiceCase{"QtrleInMov", true, PixFmt::BGRA, {"mov", Proc::CODEC_ID_QTRLE}, "mov", MOV, "aac", "qtrle"},
        ChoiceCase{"MovWithoutACodec", true, PixFmt::RGB24, {"mov", ""}, "mov", MOV, "aac", "qtrle"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

TEST(EncoderChoice, ACombinationNoRowHasIsRefusedBeforeAnythingStarts)
{
    struct Case {
        bool video;
        OutputChoice choice;
    };
    // Each case fails for its own reason: pictures in a wav, QTRLE in Matroska, a picture codec
    // without pictures, Matroska for sound alone, and a container that no row has.
    for (const Case& c : {Case{true, {"wav", ""}}, Case{true, {"mkv", Proc::CODEC_ID_QTRLE}},
                          Case{false, {"", Proc::CODEC_ID_H264}}, Case{false, {"mkv", ""}}, Case{true, {"ogg", ""}}}) {
        SCOPED_TRACE(c.choice.extension + " " + c.choice.videoCodecId);
        // Offers has to agree with StartWith, so that a host can ask beforehand instead of
        // catching the exception.
        EXPECT_FALSE(Encoder::Offers(c.choice, c.video));
        TempDir dir;
        EventRecorder events;
        auto encoder = Encoder::Create(&events);
        // The marker shows that the caller's variable is not written before the exception is
        // thrown.
        std::string extension = "unchanged";
        EXPECT_THROW(encoder->StartWith(extension, OneSecondOfTone(), c.video ? OneSecondOfPictures(PixFmt::YUV420P) : nullptr,
                                        dir.File("recording"), c.choice),
                     std::invalid_argument);
        EXPECT_EQ(extension, "unchanged");
        // A refused call speaks through its exception alone; the sink hears neither an error nor
        // an end.
        EXPECT_TRUE(events.Reports().empty());
        EXPECT_FALSE(std::filesystem::exists(dir.File("recording")));
    }
    // The opposite answers, so that an Offers that always said no would fail too. A choice that
    // names nothing fits as well.
    EXPECT_TRUE(Encoder::Offers({"mov", Proc::CODEC_ID_QTRLE}, true));
    EXPECT_TRUE(Encoder::Offers({"wav", ""}, false));
    EXPECT_TRUE(Encoder::Offers({}, false));
}

TEST(EncoderChoice, AChoiceOnlyPackedRgbCanHaveSaysSoBeforeAnythingStarts)
{
    // Rows do exist for these choices, unlike in the test before; what does not fit here is the
    // pixel format of the pictures.
    for (const OutputChoice& choice : {OutputChoice{"mov", ""}, OutputChoice{"", Proc::CODEC_ID_QTRLE},
                                       OutputChoice{"mov", Proc::CODEC_ID_QTRLE}}) {
        SCOPED_TRACE(choice.extension + " " + choice.videoCodecId);
        // Needs the choice alone and no stream, so a host can settle the pixel format before it
        // creates its source.
        EXPECT_TRUE(Encoder::NeedsPackedRgb(choice));
        TempDir dir;
        EventRecorder events;
        auto encoder = Encoder::Create(&events);
        std::string extension = "unchanged";
        // Caught by hand because the text matters: it has to name the format needed as well as the
        // one given.
        try {
            encoder->StartWith(extension, OneSecondOfTone(), OneSecondOfPictures(PixFmt::YUV420P), dir.File("recording"),
                               choice);
            ADD_FAILURE() << "StartWith did not throw";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr("packed RGB (bgra, for example), not yuv420p"));
        }
        EXPECT_EQ(extension, "unchanged");
        EXPECT_TRUE(events.Reports().empty());
        EXPECT_FALSE(std::filesystem::exists(dir.File("recording")));
    }
    // Matroska with QTRLE answers false although QTRLE takes packed RGB: no row has that pair, so
    // other pictures would not help.
    for (const OutputChoice& choice : {OutputChoice{}, OutputChoice{"mkv", ""}, OutputChoice{"", Proc::CODEC_ID_H264},
                                       OutputChoice{"wav", ""}, OutputChoice{"mkv", Proc::CODEC_ID_QTRLE}}) {
        EXPECT_FALSE(Encoder::NeedsPackedRgb(choice)) << choice.extension << " " << choice.videoCodecId;
    }
}

TEST(EncoderSettings, H264SettingsAreWrittenIntoTheStream)
{
    // x264 writes its options as text into the stream: the quality, the key-frame interval
    // the frame rate gives, and no B-frames.
    struct Case {
        Core::Rational rate;
        // The space at the end closes the number, so that "keyint=5 " cannot match an interval of
        // 50.
        const char* keyint;
    };
    for (const Case& c : {Case{{30, 1}, "keyint=30 "}, Case{{2997, 100}, "keyint=29 "}, Case{{8, 1}, "keyint=8 "},
                          Case{{1, 1}, "keyint=5 "}}) {
        SCOPED_TRACE(c.keyint);
        TempDir dir;
        const std::string path = dir.File("recording");
        EventRecorder events;
        // Three pictures are enough, as x264 writes its settings ahead of the first one.
        EXPECT_EQ(Record(events, nullptr, OneSecondOfPictures(PixFmt::YUV420P, c.rate, 3), path), "mkv");
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        const std::string bytes = Quolin::Test::ReadFileBytes(path);
        EXPECT_THAT(bytes, HasSubstr("crf=14.0"));
        EXPECT_THAT(bytes, HasSubstr(c.keyint));
        EXPECT_THAT(bytes, HasSubstr("bframes=0"));
    }
}

TEST(EncoderSettings, KeyFrameIntervalIsTheWholeFrameRateAtLeastFive)
{
    // The rate is cut and not rounded: 2997/100 = 29.97 gives 29, and 60000/1001 = 59.94 gives 59.
    // Rates of 1 and 0 are lifted to the lower bound of 5, so the interval never becomes 0 here.
    EXPECT_EQ(Encoder::KeyFrameInterval({30, 1}), 30);
    EXPECT_EQ(Encoder::KeyFrameInterval({2997, 100}), 29);
    EXPECT_EQ(Encoder::KeyFrameInterval({60000, 1001}), 59);
    EXPECT_EQ(Encoder::KeyFrameInterval({8, 1}), 8);
    EXPECT_EQ(Encoder::KeyFrameInterval({1, 1}), 5);
    EXPECT_EQ(Encoder::KeyFrameInterval({0, 1}), 5);
}

TEST(EncoderStart, NeitherStreamStartsAnEmptyMp3RecordingThatMakesNoFile)
{
    TempDir dir;
    EventRecorder events;
    // Two null streams still get the first row for sound alone, so an extension comes back and the
    // end is reported although no file was made. The extension is therefore no proof of a file.
    EXPECT_EQ(Record(events, nullptr, nullptr, dir.File("recording")), "mp3");
    EXPECT_THAT(events.Reports(), ElementsAre("finished"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("recording")));
}

TEST(EncoderStart, WithoutAnyFittingEncoderThrowsAndLeavesNoFile)
{
    // These are the codecs of all three rows that can take sound alone, so none is left.
    HiddenEncoders hidden(EncodersOf({&Proc::CODEC_ID_MP3, &Proc::CODEC_ID_AAC, &Proc::CODEC_ID_PCM_S16LE}));
    TempDir dir;
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension = "unchanged";
    try {
        encoder->Start(extension, OneSecondOfTone(), nullptr, dir.File("recording"));
        ADD_FAILURE() << "Start did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("No encoder fits the given streams"));
    }
    EXPECT_EQ(extension, "unchanged");
    EXPECT_TRUE(events.Reports().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("recording")));
}

// Refused at creation, before there is an encoder that would have reports to deliver.
TEST(EncoderStart, NeedsASink) { EXPECT_THROW(Encoder::Create(nullptr), std::invalid_argument); }

TEST(EncoderStop, BeforeStartDoesNothing)
{
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    // There is no recording to end, so no "finished" comes either; a host must not wait for one.
    encoder->Stop();
    EXPECT_TRUE(events.Reports().empty());
}

TEST(EncoderReports, PassEveryReportOnAndKeepAFinishedFile)
{
    TempDir dir;
    const std::string path = dir.File("recording");
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    encoder->Start(extension, OneSecondOfTone(), OneSecondOfPictures(PixFmt::YUV420P), path);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_EQ(extension, "mkv");
    const auto sequence = events.Sequence();
    EXPECT_EQ(sequence.front(), "started");
    EXPECT_EQ(sequence.back(), "finished");
    // The key is the stream's index. The 47 are the blocks of one second of tone, 48000 / 1024
    // rounded up.
    EXPECT_EQ(events.StreamFrames(), (std::map<int, long long>{{0, 47}, {1, FRAMES}}));  // audio first
    EXPECT_EQ(events.LastBytes(), static_cast<long long>(std::filesystem::file_size(path)));

    // An error reported after the end forgets no file: there is none pending.
    dynamic_cast<Proc::IProcessingEvents&>(*encoder).OnError(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(events.ErrorText(), "late");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(EncoderReports, AnErrorReachesTheSinkAndTheFileIsGone)
{
    TempDir dir;
    // The directory is never created, so the file cannot be opened.
    const std::string path = dir.File("missing/recording");
    EventRecorder events;
    // The extension still comes back: the row is chosen before the file is opened, so this failure
    // arrives as a report and not as an exception.
    EXPECT_EQ(Record(events, OneSecondOfTone(), nullptr, path), "mp3");
    EXPECT_THAT(events.Reports(), ElementsAre("error"));
    EXPECT_THAT(events.ErrorText(), HasSubstr(path));
    EXPECT_THAT(events.ErrorText(), HasSubstr("No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A file handed over as an output is its owner's: the encoder writes the file it was given,
// whatever its name names by then, and a recording that fails leaves it to its owner.
TEST(EncoderOutput, AHandedOverFileIsWrittenThroughItsDescriptorAndNeverRemoved)
{
    TempDir dir;
    const std::string part = dir.File("recording.part");
    const std::string kept = dir.File("kept");
    std::ofstream(part).flush();
    // A second hard link to the same file: once the name part is removed and taken again, kept
    // still leads to the file that was handed over.
    ASSERT_EQ(link(part.c_str(), kept.c_str()), 0);
    const int fd = open(part.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto output = Core::DataOutputFF::CreateOnDescriptor(fd, part);
    // The output goes on working after this, so it does not depend on the caller's descriptor,
    // which stays the caller's to close.
    close(fd);
    // Another file takes the name before the recording opens its file.
    ASSERT_EQ(unlink(part.c_str()), 0);
    std::ofstream(part) << "another";

    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    encoder->StartOn(extension, OneSecondOfTone(), nullptr, output, {"wav", ""});
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    // An encoder that opened its file by name would have overwritten this one.
    EXPECT_EQ(Quolin::Test::ReadFileBytes(part), "another");
    // Wav keeps the samples uncompressed, without priming or padding, so the count must be exactly
    // that of the tone.
    EXPECT_EQ(Quolin::Test::DecodedAudioSamples(kept), RATE);

    // A file the recording cannot write: the error is reported, the file stays.
    const int readOnly = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    const auto unwritable = Core::DataOutputFF::CreateOnDescriptor(readOnly, kept);
    close(readOnly);
    EventRecorder failing;
    auto second = Encoder::Create(&failing);
    // The descriptor was opened for reading only, so writing fails even though the file itself
    // exists.
    second->StartOn(extension, OneSecondOfTone(), nullptr, unwritable, {"wav", ""});
    ASSERT_TRUE(failing.WaitForEnd());
    EXPECT_THAT(failing.Reports(), ElementsAre("error"));
    EXPECT_THAT(failing.ErrorText(), HasSubstr(kept));
    EXPECT_TRUE(std::filesystem::exists(kept));
    // With no packet outputs set, a null output leaves the recording nowhere to go, so it is
    // refused; the next tests show a null being accepted where there are some.
    EXPECT_THROW(second->StartOn(extension, OneSecondOfTone(), nullptr, nullptr, {}), std::invalid_argument);
}

// A packet output as a network output is one: it carries H.264 and AAC, and keeps what it gets.
class PacketRecorder final : public virtual Proc::IPacketOutput {
public:
    // The answer steers the choice of the row: QTRLE is not in the list, so bgra pictures have to
    // become H.264.
    bool Carries(const std::string& codecId) const override
    {
        return codecId == Proc::CODEC_ID_H264 || codecId == Proc::CODEC_ID_AAC;
    }
    std::string GetName() const override { return "recorder"; }
    void Begin(const std::vector<Stream>& streams) override
    {
        for (const Stream& stream : streams) codecs.push_back(avcodec_get_name(stream.parameters->codec_id));
        // One counter for each stream, in the order in which the packets number them.
        packets.assign(streams.size(), 0);
    }
    // Begin must have come first: at() throws for an unknown stream, and an exception leaving a
    // noexcept function ends the process.
    void WritePacket(const AVPacket& packet) noexcept override { ++packets.at(packet.stream_index); }
    void End() noexcept override { ++ends; }

    std::vector<std::string> codecs;
    std::vector<int> packets;  // by stream
    // A counter and not a flag, so that a second End for one recording would be noticed.
    std::atomic<int> ends{0};

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// Packet outputs get every packet the file gets, with the codecs they carry chosen for both;
// without a file they get them alone; a container they cannot carry is refused by name.
TEST(EncoderPacketOutputs, GetTheFilesPacketsOrTheirOwn)
{
    TempDir dir;
    for (const bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "beside a file" : "alone");
        const boost::intrusive_ptr<PacketRecorder> packets(new PacketRecorder);
        EventRecorder events;
        auto encoder = Encoder::Create(&events);
        // Set before the start, because the codecs are chosen there and have to suit these
        // outputs.
        encoder->SetPacketOutputs({packets});
        std::string extension;
        const std::string path = dir.File(withFile ? "with.mkv" : "none.mkv");
        // bgra pictures would go into QuickTime Animation: the output carries H.264 only.
        encoder->StartOn(extension, OneSecondOfTone(), OneSecondOfPictures(PixFmt::BGRA),
                         withFile ? Core::DataOutputFF::Create(path) : nullptr, {});
        ASSERT_TRUE(events.WaitForEnd());
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        EXPECT_EQ(extension, "mkv");
        EXPECT_THAT(packets->codecs, ElementsAre("aac", "h264"));
        EXPECT_EQ(packets->packets.at(1), FRAMES);
        // The integer division gives 46. It is a lower bound only, as an AAC encoder may add
        // packets for its priming and for the last, partly filled block.
        EXPECT_GE(packets->packets.at(0), RATE / 1024);
        EXPECT_EQ(packets->ends.load(), 1);
        EXPECT_EQ(std::filesystem::exists(path), withFile);
        if (withFile) {
            EXPECT_EQ(Quolin::Test::Probe(path).Stream("video").at("nb_read_frames"), std::to_string(FRAMES));
        }
    }
    EventRecorder refused;
    auto encoder = Encoder::Create(&refused);
    encoder->SetPacketOutputs({new PacketRecorder});
    std::string extension;
    try {
        encoder->StartOn(extension, OneSecondOfTone(), OneSecondOfPictures(PixFmt::BGRA), nullptr, {"mov", ""});
        ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& error) {
        // The text joins the output's GetName with the container that was chosen; mov would need
        // QTRLE, which the recorder does not carry.
        EXPECT_THAT(error.what(), HasSubstr("recorder cannot carry what a .mov file holds"));
    }
}

TEST(EncoderReports, ASecondStartSilencesTheFirstRecording)
{
    TempDir dir;
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    // A thousand seconds of sound, so that the first recording is still running when it is
    // replaced and does not end by itself.
    auto firstTone = Quolin::Test::ToneStream::Create({{RATE, 2, SampleFmt::S16}, 1024, 1000LL * RATE});
    encoder->Start(extension, firstTone, nullptr, dir.File("first"));
    // The first recording must have made progress before it is replaced, so that there is
    // something in its file to finish.
    ASSERT_TRUE(events.WaitForProgress(1));
    // Replaced, the first recording finishes its file, silently.
    encoder->Start(extension, OneSecondOfTone(), nullptr, dir.File("second"));
    ASSERT_TRUE(events.WaitForEnd());

    const auto sequence = events.Sequence();
    // One "finished" for two recordings: it belongs to the second, and the end of the first is
    // held back.
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "finished"), 1);
    EXPECT_EQ(Quolin::Test::DecodeErrors(dir.File("second")), "");
    // The source was stopped instead of being read to its end, and what had been recorded until
    // then still decodes.
    EXPECT_TRUE(firstTone->IsTerminated());
    EXPECT_EQ(Quolin::Test::DecodeErrors(dir.File("first")), "");
}

// A video source whose format can no longer be read: its device has gone.
class LostVideo final : public Quolin::Test::TestStreamBase<Proc::IStreamVideo> {
public:
    LostVideo() : TestStreamBase(false) {}
    boost::intrusive_ptr<Proc::IDataVideo> GetData() override { return nullptr; }
    // The format is asked for during Start, so this exception leaves Start itself and does not
    // arrive as a report.
    boost::intrusive_ptr<Proc::IFormatCodecVideo> GetFormatCodec() override { throw std::runtime_error("device gone"); }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// The ways a second start is refused; in the order given they throw runtime_error,
// invalid_argument and runtime_error.
enum class FailedStart { NO_ENCODER, NO_ROW_FOR_THE_CHOICE, FRAMEWORK_THROWS };
// How the first recording ends after the refused start. Stopping shows that its reports still
// arrive, failing shows that it is still its own file that gets removed.
enum class FirstEnds { STOPPED, FAILING };

struct FailedStartCase {
    const char* name;
    FailedStart how;
    FirstEnds end;
};

void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.name; }

class EncoderFailedStart : public ::testing::TestWithParam<FailedStartCase> {};

// A Start that throws changes nothing: the recording under way keeps reporting to the host,
// and its own file is the one removed when it fails, not a file at the refused path.
TEST_P(EncoderFailedStart, LeavesTheRunningRecordingAsItWas)
{
    const FailedStartCase& c = GetParam();
    TempDir dir;
    const std::string first = dir.File("first");
    // Holds text before the refused start. Neither that start nor the removal of a failed
    // recording may touch it, which the last check confirms for both endings.
    const std::string refused = dir.File("refused");
    { std::ofstream(refused) << "the user's own file"; }
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    std::atomic<bool> failSource{false};
    auto tone = Quolin::Test::ToneStream::Create({{RATE, 2, SampleFmt::S16}, 1024, 1000LL * RATE});
    // Reads go on normally until the flag is set and then throw. It is atomic because the test
    // sets it while the recording is reading.
    tone->SetOnRead([&](const Proc::IData*) {
        if (failSource.load()) throw std::runtime_error("the microphone is gone");
    });
    encoder->Start(extension, tone, nullptr, first);
    ASSERT_TRUE(events.WaitForProgress(1));

    std::string refusedExtension = "unchanged";
    switch (c.how) {
    case FailedStart::NO_ENCODER: {
        // Hidden only until the end of this case, and only after the first recording has found its
        // encoder, so that one goes on undisturbed.
        HiddenEncoders hidden(EncodersOf({&Proc::CODEC_ID_MP3, &Proc::CODEC_ID_AAC, &Proc::CODEC_ID_PCM_S16LE}));
        EXPECT_THROW(encoder->Start(refusedExtension, OneSecondOfTone(), nullptr, refused), std::runtime_error);
        break;
    }
    case FailedStart::NO_ROW_FOR_THE_CHOICE:
        EXPECT_THROW(encoder->StartWith(refusedExtension, OneSecondOfTone(), nullptr, refused, {"ogg", ""}),
                     std::invalid_argument);
        break;
    case FailedStart::FRAMEWORK_THROWS:
        EXPECT_THROW(encoder->Start(refusedExtension, OneSecondOfTone(), new LostVideo, refused), std::runtime_error);
        break;
    }
    EXPECT_EQ(refusedExtension, "unchanged");

    if (c.end == FirstEnds::STOPPED) {
        encoder->Stop();
        // Checked without waiting, so Stop must not return before the end has been reported.
        ASSERT_TRUE(events.Ended());
        EXPECT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        EXPECT_EQ(Quolin::Test::DecodeErrors(first), "");
    } else {
        failSource.store(true);
        ASSERT_TRUE(events.WaitForEnd());
        EXPECT_EQ(events.Reports().back(), "error");
        // The text is that of the source's own exception, passed through unchanged.
        EXPECT_EQ(events.ErrorText(), "the microphone is gone");
        encoder = nullptr;  // once its processor is gone, so is the report that removes the file
        EXPECT_FALSE(std::filesystem::exists(first));
    }
    EXPECT_EQ(Quolin::Test::ReadFileBytes(refused), "the user's own file");
}

INSTANTIATE_TEST_SUITE_P(
    SecondStarts, EncoderFailedStart,
    ::testing::Values(FailedStartCase{"NoEncoderThenStop", FailedStart::NO_ENCODER, FirstEnds::STOPPED},
                      FailedStartCase{"NoEncoderThenFailure", FailedStart::NO_ENCODER, FirstEnds::FAILING},
                      FailedStartCase{"NoRowThenStop", FailedStart::NO_ROW_FOR_THE_CHOICE, FirstEnds::STOPPED},
                      FailedStartCase{"FrameworkThrowsThenStop", FailedStart::FRAMEWORK_THROWS, FirstEnds::STOPPED},
                      FailedStartCase{"FrameworkThrowsThenFailure", FailedStart::FRAMEWORK_THROWS, FirstEnds::FAILING}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Quolin::Grabix
