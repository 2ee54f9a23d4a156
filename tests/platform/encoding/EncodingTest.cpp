// The media framework's encoding side, checked on real files with ffprobe and by decoding.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/media/MediaError.h"
#include "tests/platform/encoding/EncodingHelpers.h"

namespace Quolin::Test {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A reference to the factory the singleton manager holds, so encoders hidden by HiddenEncoders are
// missing for calls made through here too.
Proc::ICodecFactory& Codecs() { return *Proc::CoreManager::Instance().GetCodecFactory(); }

TEST(CodecFactory, ListsTheEncodersThisBuildCanOpen)
{
    // codecId is a reference, so a case has to name a string that outlives the loop, as the Proc
    // constants do.
    struct Case {
        const std::string& codecId;
        const char* first;
    };
    for (const Case& c : {Case{Proc::CODEC_ID_H264, "libx264"}, Case{Proc::CODEC_ID_MP3, "libmp3lame"},
                          Case{Proc::CODEC_ID_AAC, "aac"}, Case{Proc::CODEC_ID_QTRLE, "qtrle"},
                          Case{Proc::CODEC_ID_MJPEG, "mjpeg"}, Case{Proc::CODEC_ID_PCM_S16LE, "pcm_s16le"}}) {
        // With true the names are those of encoders, and their order matters: the first is the one
        // opened when the settings name none.
        const auto names = Codecs().GetImplNames(c.codecId, 0, true);
        // Calling front() on an empty vector is undefined, so an empty list has to end the test
        // here.
        ASSERT_FALSE(names.empty()) << c.codecId;
        EXPECT_EQ(names.front(), c.first);
    }
    // Hardware encoders need a device, and an OpenMAX one its driver: none is offered.
    const auto h264 = Codecs().GetImplNames(Proc::CODEC_ID_H264, 0, true);
    // FFmpeg may have these compiled in and still fail to open them, so the list has to leave them
    // out rather than let a recording fail later.
    for (const char* unusable : {"h264_vaapi", "h264_nvenc", "h264_qsv", "h264_v4l2m2m", "h264_omx"}) {
        EXPECT_THAT(h264, Not(Contains(unusable)));
    }
    // With false the list is of decoders, where FFmpeg's own H.264 decoder goes by the plain name
    // h264.
    EXPECT_THAT(Codecs().GetImplNames(Proc::CODEC_ID_H264, 0, false), Contains("h264"));
    // An unknown codec gives an empty list and no exception; the refusal comes when an encoder is
    // created.
    EXPECT_TRUE(Codecs().GetImplNames("no_such_codec", 0, true).empty());
}

TEST(CodecFactory, HiddenEncodersAreMissingUntilShownAgain)
{
    // Taken before anything is hidden, so that the blocks below can compare with the full list and
    // its order.
    const auto all = EncodersOf(Proc::CODEC_ID_MP3);
    // One source serves both the refused creation and the successful one at the end, so a refusal
    // must leave it usable.
    auto source = ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 1024});
    {
        // The hiding lasts as long as this object. The braces end it before the next block, which
        // expects every encoder but the first to be back.
        HiddenEncoders hidden(all);
        EXPECT_TRUE(EncodersOf(Proc::CODEC_ID_MP3).empty());
        // With no encoder left the creation itself throws, before any processor or file is
        // involved.
        EXPECT_THROW(Codecs().CreateAudioEncoder(source, AudioSettings(Proc::CODEC_ID_MP3)), std::invalid_argument);
    }
    {
        HiddenEncoders hidden({all.front()});
        // Hiding the first moves the others up and keeps their order, so the second choice becomes
        // the default.
        EXPECT_EQ(EncodersOf(Proc::CODEC_ID_MP3), std::vector<std::string>(all.begin() + 1, all.end()));
    }
    EXPECT_EQ(EncodersOf(Proc::CODEC_ID_MP3), all);
    // The settings name no encoder here, so this ties the default to the head of the list that
    // GetImplNames gives.
    EXPECT_EQ(Codecs().CreateAudioEncoder(source, AudioSettings(Proc::CODEC_ID_MP3))->GetEncoderName(), all.front());
}

TEST(CodecFactory, RefusesAnEncoderOfTheWrongKind)
{
    auto picture = PatternStream::Create({PixFmt::YUV420P, {64, 64}, {30, 1}, 1});
    // AAC is a known codec with an encoder, so what is refused is its kind: audio settings for a
    // source of pictures.
    EXPECT_THROW(Codecs().CreateVideoEncoder(picture, AudioSettings(Proc::CODEC_ID_AAC)), std::invalid_argument);
    // A null source is refused at creation with the same exception, not when the stream is first
    // read.
    EXPECT_THROW(Codecs().CreateVideoEncoder(nullptr, VideoSettings(Proc::CODEC_ID_H264)), std::invalid_argument);
}

TEST(Presets, GiveEachVideoCodecItsStartingSettings)
{
    Core::Property h264 = VideoSettings(Proc::CODEC_ID_H264);
    EXPECT_EQ(h264[Proc::IFormatCodec::TAG_CODEC_ID].GetString(), Proc::CODEC_ID_H264);
    EXPECT_EQ(h264[Proc::IFormatCodec::TAG_BITRATE_MODE].GetString(), Proc::IFormatCodec::TAG_BITRATE_MODE_VBR);
    Core::Property* options = &h264[Proc::IFormatCodec::TAG_CODEC_OPTIONS_ENCODE];
    ASSERT_NE(options, nullptr);
    EXPECT_EQ((*options)[Proc::IFormatCodec::TAG_PROFILE].GetString(), Proc::IFormatCodecVideo::TAG_X264_PROFILE_HIGH);
    // An initializer list cannot hold references, so the loop goes over pointers to the constants.
    for (const std::string* codecId : {&Proc::CODEC_ID_QTRLE, &Proc::CODEC_ID_MJPEG}) {
        Core::Property preset = VideoSettings(*codecId);
        EXPECT_EQ(preset[Proc::IFormatCodec::TAG_CODEC_ID].GetString(), *codecId);
        EXPECT_TRUE(preset.HasChild(Proc::IFormatCodec::TAG_CODEC_OPTIONS_ENCODE));
        // Neither codec has B-frames, so their presets have to ask for none.
        EXPECT_EQ(preset[Proc::IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE].GetInt(-1), 0);
    }
    // Each of these three calls has one thing wrong: first the key, then the codec, and last a
    // real codec that is not a video one, which the video key must not accept.
    EXPECT_THROW(Conf::CreateDataHelper("no_such_key", Proc::CODEC_ID_H264), std::invalid_argument);
    EXPECT_THROW(Conf::CreateDataHelper(Conf::IPreset::KEY_FILTER_VIDEO_CODEC, "no_such_codec"), std::invalid_argument);
    EXPECT_THROW(Conf::CreateDataHelper(Conf::IPreset::KEY_FILTER_VIDEO_CODEC, Proc::CODEC_ID_AAC), std::invalid_argument);
}

// One second of tone and of pictures through each kind of container, with the conversions
// each encoder needs.
struct ContainerCase {
    // Becomes part of the test's name, so it has to be unique in its suite and made of letters,
    // digits and underscores.
    const char* name;
    // The references and pointers in a case are not copies: they have to point at strings that
    // live until the tests have run, such as the Proc constants.
    const std::string& format;
    const std::string* audioCodec;  // null: no audio
    Proc::SampleInfo sampleInfo;
    const std::string* videoCodec;  // null: no video
    // The format the source delivers. What the encoder makes of it is probedPixelFormat, and the
    // two differ where a conversion is needed.
    PixFmt pixelFormat;
    Proc::FrameInfo size;
    const char* probedFormat;
    const char* probedAudio;
    const char* probedVideo;
    const char* probedPixelFormat;
    int probedWidth;
    int probedHeight;
};

// GoogleTest finds this by the argument's namespace and uses it in failure messages; without it a
// case would be printed as raw bytes.
void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.name; }

// The fixture holds nothing of its own: it gives TEST_P its parameter type and the suite name that
// the instantiation has to repeat.
class ProcessorContainers : public ::testing::TestWithParam<ContainerCase> {};

// FFmpeg's AAC encoder puts 1024 priming samples first. Matroska and ADTS (as FFmpeg 5.1
// writes them) cannot mark them for dropping, so a decoder gives them too; a finished MOV
// file's edit list leaves them out.
constexpr long long AAC_PRIMING = 1024;
// Samples in one AAC packet. The encoder pads the last one, so a count of decoded samples can be
// off by up to this much.
constexpr long long AAC_FRAME = 1024;
constexpr int FRAMES = 30;  // one second at 30 fps

// Runs generated streams through encoders and a muxer into a file, then judges the file from
// outside: ffprobe for what it claims to hold, a full decode for whether the data bears that out,
// and the size on disk against the bytes reported.
TEST_P(ProcessorContainers, WriteFilesThatProbeAndDecode)
{
    const ContainerCase& c = GetParam();
    TempDir dir;
    // The name has no extension, so the container can come from the format passed along and not
    // from a guess by file name.
    const std::string path = dir.File("out");
    std::vector<boost::intrusive_ptr<Proc::IEncodedStream>> streams;
    if (c.audioCodec) {
        // Frames of 1000 samples do not match AAC's 1024 or MP3's 1152, so samples must be
        // regrouped across frames. At 22050 Hz the second ends with a short frame of 50 samples.
        auto tone = ToneStream::Create({c.sampleInfo, 1000, c.sampleInfo.sampleRate});
        streams.push_back(Codecs().CreateAudioEncoder(tone, AudioSettings(*c.audioCodec)));
    }
    if (c.videoCodec) {
        auto pattern = PatternStream::Create({c.pixelFormat, c.size, {30, 1}, FRAMES});
        streams.push_back(Codecs().CreateVideoEncoder(pattern, VideoSettings(*c.videoCodec)));
    }
    // Declared before the processor and so destroyed after it: the recorder is still there for
    // whatever the processor reports while it is being torn down.
    EventRecorder events;
    auto processor = StartProcessor(streams, c.format, path, events);
    // Everything below reads the file, which is complete only after the end is reported; a timeout
    // therefore stops the test.
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();

    const ProbeResult probe = Probe(path);
    EXPECT_EQ(probe.format.at("format_name"), c.probedFormat);
    if (c.format == Proc::FORMAT_AAC) {
        // ADTS has no time stamps (ffprobe estimates the duration from the bit rate): count.
        EXPECT_NEAR(DecodedAudioSamples(path) - AAC_PRIMING, c.sampleInfo.sampleRate, AAC_FRAME);
    } else {
        EXPECT_NEAR(std::stod(probe.format.at("duration")), 1.0, 1.0 / 30) << "one frame";
    }
    if (c.audioCodec) {
        const auto audio = probe.Stream("audio");
        EXPECT_EQ(audio.at("codec_name"), c.probedAudio);
        // ffprobe's values are text, so the expected numbers are turned into text as well.
        EXPECT_EQ(audio.at("sample_rate"), std::to_string(c.sampleInfo.sampleRate));
        EXPECT_EQ(audio.at("channels"), std::to_string(c.sampleInfo.channels));
    }
    if (c.videoCodec) {
        const auto video = probe.Stream("video");
        EXPECT_EQ(video.at("codec_name"), c.probedVideo);
        EXPECT_EQ(video.at("pix_fmt"), c.probedPixelFormat);
        EXPECT_EQ(video.at("width"), std::to_string(c.probedWidth));
        EXPECT_EQ(video.at("height"), std::to_string(c.probedHeight));
        // ffprobe gets nb_read_frames by reading the stream through, so it counts the pictures
        // present and not what a header claims.
        EXPECT_EQ(video.at("nb_read_frames"), std::to_string(FRAMES));
    }
    // Headers can look right over damaged data; decoding the whole file finds that.
    EXPECT_EQ(DecodeErrors(path), "");
    // The last report has to come after the container is closed, since closing it can still add an
    // index or a trailer to the size.
    EXPECT_EQ(events.LastBytes(), static_cast<long long>(std::filesystem::file_size(path)));
}

// ffprobe gives all the names of the demuxer that read the file, not the one container it was
// written as, so the whole list is compared.
const char* const MOV_NAME = "mov,mp4,m4a,3gp,3g2,mj2";
const char* const MATROSKA_NAME = "matroska,webm";

// The pixel formats show the conversions: BGRA reaches QuickTime Animation as argb, which keeps
// the alpha, and MJPEG takes the full-range yuvj420p. As yuv420p halves the chroma both ways, the
// H.264 case with 161x121 pictures loses a column and a row and gives 160x120.
INSTANTIATE_TEST_SUITE_P(
    Formats, ProcessorContainers,
    ::testing::Values(
        ContainerCase{"MovQtrleAacFromBgra", Proc::FORMAT_MOV, &Proc::CODEC_ID_AAC, {48000, 2, SampleFmt::S16},
                      &Proc::CODEC_ID_QTRLE, PixFmt::BGRA, {160, 120}, MOV_NAME, "aac", "qtrle", "argb", 160, 120},
        ContainerCase{"MatroskaH264AacFromNv12", Proc::FORMAT_MATROSKA, &Proc::CODEC_ID_AAC, {44100, 1, SampleFmt::FLTP},
                      &Proc::CODEC_ID_H264, PixFmt::NV12, {160, 120}, MATROSKA_NAME, "aac", "h264", "yuv420p", 160, 120},
        ContainerCase{"MatroskaMjpegPcmFromYuyv", Proc::FORMAT_MATROSKA, &Proc::CODEC_ID_PCM_S16LE,
                      {48000, 2, SampleFmt::FLT}, &Proc::CODEC_ID_MJPEG, PixFmt::YUYV422, {160, 120}, MATROSKA_NAME,
                      "pcm_s16le", "mjpeg", "yuvj420p", 160, 120},
        ContainerCase{"MatroskaH264CutsAnOddSize", Proc::FORMAT_MATROSKA, nullptr, {}, &Proc::CODEC_ID_H264, PixFmt::RGB24,
                      {161, 121}, MATROSKA_NAME, "", "h264", "yuv420p", 160, 120},
        ContainerCase{"Mp3", Proc::FORMAT_MP3, &Proc::CODEC_ID_MP3, {48000, 2, SampleFmt::S16}, nullptr, PixFmt::NONE, {},
                      "mp3", "mp3", "", "", 0, 0},
        ContainerCase{"AdtsFromPlanar", Proc::FORMAT_AAC, &Proc::CODEC_ID_AAC, {32000, 2, SampleFmt::S16P}, nullptr,
                      PixFmt::NONE, {}, "aac", "aac", "", "", 0, 0},
        ContainerCase{"WavFrom32Bit", Proc::FORMAT_WAV, &Proc::CODEC_ID_PCM_S16LE, {22050, 1, SampleFmt::S32}, nullptr,
                      PixFmt::NONE, {}, "wav", "pcm_s16le", "", "", 0, 0}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

// Streams that start apart keep their own starts, and the first picture lasts one frame
// period, however far the other stream started before it.
struct StartCase {
    const char* name;
    const std::string& format;
    const std::string& videoCodec;
    PixFmt pixelFormat;
    long long audioStart;  // us
    long long videoStart;  // us
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class ProcessorStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(ProcessorStarts, KeepEachStreamsStartAndTheFirstPicturesLength)
{
    const StartCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("out");
    // One second of sound, 48000 samples in frames of 1024, beside one second of pictures.
    ToneOptions tone{{48000, 2, SampleFmt::S16}, 1024, 48000};
    tone.startTime = c.audioStart;
    PatternOptions pictures{c.pixelFormat, {160, 120}, {30, 1}, FRAMES};
    pictures.startTime = c.videoStart;
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateAudioEncoder(ToneStream::Create(tone), AudioSettings(Proc::CODEC_ID_AAC)),
                                     Codecs().CreateVideoEncoder(PatternStream::Create(pictures), VideoSettings(c.videoCodec))},
                                    c.format, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();

    // The first AAC packet starts with the encoder's priming, before the first sample; a MOV
    // file's edit list leaves it out.
    const long long audioPacketStart = c.format == Proc::FORMAT_MOV ? c.audioStart : c.audioStart - AAC_PRIMING * 1000000 / 48000;
    // The file's time zero is the earliest packet of either stream. For MatroskaVideoLater the
    // audio packet starts at 0 - 21333 us, so the audio is expected at 0 and the video at 1922 +
    // 21333 = 23255 us. For MovBothLate the common 5 s drop out, leaving 0 and 20 ms.
    const long long first = std::min(audioPacketStart, c.videoStart);
    const ProbeResult probe = Probe(path);
    EXPECT_NEAR(std::stod(probe.Stream("audio").at("start_time")), (audioPacketStart - first) / 1e6, 0.001);
    EXPECT_NEAR(std::stod(probe.Stream("video").at("start_time")), (c.videoStart - first) / 1e6, 0.001);
    const std::vector<double> times = DecodedVideoTimes(path);
    // The checks below index the first two times, so a wrong count has to stop the test.
    ASSERT_EQ(times.size(), static_cast<size_t>(FRAMES));
    // The decoder's time for the first picture has to agree with the start the container states
    // for the stream.
    EXPECT_NEAR(times[0], (c.videoStart - first) / 1e6, 0.001);
    EXPECT_NEAR(times[1] - times[0], 1.0 / 30, 0.001) << "the first picture lasts one frame period (to a millisecond, Matroska's tick)";
}

// The offsets of 1922 and 20000 us are shorter than a frame period of 33333 us, so a start rounded
// to the frame grid would show. The case at 5 s has both streams far from zero, and only the 20 ms
// between them may remain.
INSTANTIATE_TEST_SUITE_P(
    Formats, ProcessorStarts,
    ::testing::Values(StartCase{"MovVideoLater", Proc::FORMAT_MOV, Proc::CODEC_ID_QTRLE, PixFmt::BGRA, 0, 1922},
                      StartCase{"MovAudioLater", Proc::FORMAT_MOV, Proc::CODEC_ID_QTRLE, PixFmt::BGRA, 20000, 0},
                      StartCase{"MovBothLate", Proc::FORMAT_MOV, Proc::CODEC_ID_QTRLE, PixFmt::BGRA, 5000000, 5020000},
                      StartCase{"MatroskaVideoLater", Proc::FORMAT_MATROSKA, Proc::CODEC_ID_H264, PixFmt::YUV420P, 0, 1922}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// A stream with a frame rate is written at that rate: every slot of a frame period from the
// first picture to the last one's end holds one picture. The slot of a lost picture repeats
// the one before; of two pictures in one slot the second is left out (and its own slot, empty,
// repeats the first); a last picture that lasts longer fills the slots to its end.
struct RateCase {
    const char* name;
    std::vector<long long> lost;           // picture numbers
    // The offset is added to the picture's regular time. Picture 5 belongs at 166667 us; moved by
    // -30000 it comes at 136667, which is 4.1 periods and so falls into slot 4.
    std::map<long long, long long> moved;  // picture number: us
    long long lastDuration;                // us; 0: one period
    std::vector<int> shown;                // the picture number each slot of the file shows
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

// The format is the first part of the parameter, so that Combine can run each case in both
// containers.
class ProcessorRates : public ::testing::TestWithParam<std::tuple<const char*, RateCase>> {};

// Both ends are included, so Numbers(0, 11) gives twelve numbers; a start above the end gives
// none.
std::vector<int> Numbers(int from, int to)
{
    std::vector<int> numbers;
    for (int n = from; n <= to; ++n) numbers.push_back(n);
    return numbers;
}

// Takes its left side by value and appends to that copy, so chains build up one list. Lookup by
// argument would search only std for a vector of int; this is found because its users stand in the
// same namespace.
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes a stream with its disturbances and an undisturbed one with the same settings, then names
// each decoded picture by its place in the undisturbed file. The list of numbers shows repeats and
// omissions that a mere count of pictures would hide.
TEST_P(ProcessorRates, FillEverySlotOnce)
{
    const std::string format = std::get<0>(GetParam());
    const RateCase& c = std::get<1>(GetParam());
    TempDir dir;
    const std::string path = dir.File("out");
    constexpr int PICTURES = 12;
    // The reference stream below has to be made with these same values: its hashes match only if
    // equal picture numbers give equal pictures.
    PatternOptions options{PixFmt::BGRA, {64, 48}, {30, 1}, PICTURES, false, PICTURES};
    options.lost = c.lost;
    options.moved = c.moved;
    options.lastDuration = c.lastDuration;
    // Encoders that code each picture alike wherever it comes, so that a picture tells which it is.
    const std::string& codec = format == Proc::FORMAT_MOV ? Proc::CODEC_ID_QTRLE : Proc::CODEC_ID_MJPEG;
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateVideoEncoder(PatternStream::Create(options), VideoSettings(codec))}, format,
                                    path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();

    // Which picture each slot shows, told by the pictures of a stream that loses none.
    TempDir referenceDir;
    // A directory of its own keeps the reference apart from the file under test, which is decoded
    // after it.
    const std::string reference = referenceDir.File("reference");
    EventRecorder referenceEvents;
    auto referenceProcessor = StartProcessor(
        {Codecs().CreateVideoEncoder(PatternStream::Create({PixFmt::BGRA, {64, 48}, {30, 1}, PICTURES, false, PICTURES}),
                                     VideoSettings(codec))},
        format, reference, referenceEvents);
    ASSERT_TRUE(referenceEvents.WaitForEnd());
    const std::vector<std::string> pictures = DecodedPictureHashes(reference);
    // A position in this list stands for a picture number only if the reference holds all twelve
    // pictures.
    ASSERT_EQ(pictures.size(), static_cast<size_t>(PICTURES));
    std::vector<int> shown;
    for (const std::string& hash : DecodedPictureHashes(path)) {
        // A picture that matches none gives the position past the end, 12, which no expected list
        // contains, so it shows up as a mismatch.
        shown.push_back(static_cast<int>(std::find(pictures.begin(), pictures.end(), hash) - pictures.begin()));
    }
    EXPECT_EQ(shown, c.shown);

    const std::vector<double> times = DecodedVideoTimes(path);
    ASSERT_EQ(times.size(), c.shown.size());
    // Times run evenly from zero whatever was lost or moved. The millisecond allowed is the tick
    // to which Matroska rounds.
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], i / 30.0, 0.001) << "slot " << i;
    // The end of the last picture: normally 12 / 30 = 0.4 s. With a last picture of 200 ms it is
    // 11 / 30 + 0.2 = 0.567 s, or 17 slots, which is why that case expects picture 11 five more
    // times.
    const double end = c.lastDuration > 0 ? (PICTURES - 1) / 30.0 + c.lastDuration / 1e6 : PICTURES / 30.0;
    EXPECT_NEAR(std::stod(Probe(path).format.at("duration")), end, 0.001);
}

// Two containers by five cases make ten tests. In the jitter case pictures 5 and 6 come at 181667
// and 185000 us, or 5.45 and 5.55 periods: just 3.3 ms apart, yet the nearest slots are still 5
// and 6, so nothing is dropped or repeated.
INSTANTIATE_TEST_SUITE_P(
    Formats, ProcessorRates,
    ::testing::Combine(
        ::testing::Values(Proc::FORMAT_MOV.c_str(), Proc::FORMAT_MATROSKA.c_str()),
        ::testing::Values(RateCase{"NoneLost", {}, {}, 0, Numbers(0, 11)},
                          RateCase{"LostOnesRepeatTheOneBefore", {3, 4, 8}, {}, 0, Numbers(0, 2) + std::vector<int>{2, 2} + Numbers(5, 7) + std::vector<int>{7} + Numbers(9, 11)},
                          RateCase{"ASecondInOneSlotIsLeftOut", {}, {{5, -30000}}, 0, Numbers(0, 4) + std::vector<int>{4} + Numbers(6, 11)},
                          RateCase{"ALongLastPictureFillsToItsEnd", {}, {}, 200000, Numbers(0, 11) + std::vector<int>(5, 11)},
                          RateCase{"AJitteryPictureKeepsItsSlot", {}, {{5, 15000}, {6, -15000}}, 0, Numbers(0, 11)})),
    [](const ::testing::TestParamInfo<std::tuple<const char*, RateCase>>& info) {
        // The format has to be in the name, since each case name occurs once per container and
        // test names must differ. It is made a std::string first because two character pointers
        // cannot be added.
        return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// N samples in, N samples out: exactly for PCM; for codecs that pad the last frame, N plus
// the priming to within one frame (an MP3 file tells the decoder to drop its priming).
struct ConservationCase {
    const char* name;
    const std::string& format;
    const std::string& codec;
    Proc::SampleInfo info;
    int frameSamples;
    long long totalSamples;
    // Samples the decoder gives before the first real one; zero where the container lets it drop
    // them.
    long long priming;
    // In samples; zero demands an exact count, which is possible where nothing pads the last
    // frame.
    long long tolerance;
};

void PrintTo(const ConservationCase& c, std::ostream* out) { *out << c.name; }

class AudioConservation : public ::testing::TestWithParam<ConservationCase> {};

TEST_P(AudioConservation, KeepsEverySample)
{
    const ConservationCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("out");
    auto tone = ToneStream::Create({c.info, c.frameSamples, c.totalSamples});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(c.codec))}, c.format, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    // Checked apart from the file's count, so that a source not read to its end can be told from
    // samples lost in encoding.
    EXPECT_EQ(tone->SamplesRead(), c.totalSamples);
    EXPECT_NEAR(DecodedAudioSamples(path) - c.priming, c.totalSamples, c.tolerance);
}

// The totals leave a short last frame: 48037 is 108 frames of 441 and 409 samples more, and 44101
// in frames of 1000 ends with a single sample, which a lost tail would miss. In Matroska 48037 +
// 1024 samples need 48 AAC packets, 49152 samples, so 91 of padding may be left, well within one
// frame.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioConservation,
    ::testing::Values(
        ConservationCase{"WavOddFrames", Proc::FORMAT_WAV, Proc::CODEC_ID_PCM_S16LE, {48000, 2, SampleFmt::S16}, 441, 48037, 0, 0},
        ConservationCase{"WavConverted", Proc::FORMAT_WAV, Proc::CODEC_ID_PCM_S16LE, {44100, 1, SampleFmt::FLTP}, 1000,
                         44101, 0, 0},
        ConservationCase{"AacInMatroska", Proc::FORMAT_MATROSKA, Proc::CODEC_ID_AAC, {48000, 2, SampleFmt::S16}, 441,
                         48037, AAC_PRIMING, AAC_FRAME},
        ConservationCase{"AacInMov", Proc::FORMAT_MOV, Proc::CODEC_ID_AAC, {48000, 2, SampleFmt::S16}, 441, 48037, 0,
                         AAC_FRAME},
        ConservationCase{"Mp3", Proc::FORMAT_MP3, Proc::CODEC_ID_MP3, {44100, 2, SampleFmt::S16}, 441, 44137, 0, 1152}),
    [](const ::testing::TestParamInfo<ConservationCase>& info) { return info.param.name; });

// Sound that meets silence made up for lost sound fades out before it and in after it,
// whether the source made the silence (fillers) or the encoder filled a gap in the times:
// neither edge clicks. (A 440 Hz tone of this amplitude changes by a second difference of
// about 40 at most; cut off, by up to 24000.)
TEST(AudioGaps, FadeOutAndInAroundTheSilenceMadeUp)
{
    struct GapCase {
        const char* name;
        // Numbers of the source's frames. Ten frames of 1024 samples at 48 kHz leave out about 213
        // ms; the five fillers of the other case make about 107 ms.
        std::vector<long long> lost;
        std::vector<long long> fillers;
    };
    for (const GapCase& c : {GapCase{"a gap in the times", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, {}},
                             GapCase{"the source's fillers", {}, {20, 21, 22, 23, 24}}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("out.wav");
        // Two seconds of tone, so that the silence, starting at about 0.43 s, has sound on both
        // sides and both fades are exercised.
        ToneOptions options{{48000, 2, SampleFmt::S16}, 1024, 48000 * 2};
        options.lost = c.lost;
        options.fillers = c.fillers;
        EventRecorder events;
        auto processor = StartProcessor({Codecs().CreateAudioEncoder(ToneStream::Create(options), AudioSettings(Proc::CODEC_ID_PCM_S16LE))},
                                        Proc::FORMAT_WAV, path, events);
        ASSERT_TRUE(events.WaitForEnd());
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        const std::vector<Span> silences = Silences(path, -60, 0.05);
        // One span means that the silence is there, in one piece, and that the tone went quiet
        // nowhere else. Without this check a file with no silence would pass the test for clicks.
        ASSERT_EQ(silences.size(), 1u) << "the made-up silence";
        const Abruptness abrupt = LargestSecondDifference(path);
        // The limit leaves the tone's own curve and the fades some room above 40, and still lies
        // far below what a hard cut gives.
        EXPECT_LT(abrupt.largest, 100) << "at " << abrupt.at << " s";
    }
}

TEST(ProcessorReports, ComeInOrderAndEndWithTheFinalProgress)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 960, 48000});
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {96, 64}, {30, 1}, FRAMES});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC)),
                                     Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_MJPEG))},
                                    Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    const auto sequence = events.Sequence();
    // The fewest that the checks below need: started, the two ends, stopping, progress and
    // finished. It also keeps the indexes counted from the back in range.
    ASSERT_GE(sequence.size(), 6u);
    EXPECT_EQ(sequence.front(), "started");
    // Which stream ends first is left open, so the two are looked for anywhere in the sequence.
    EXPECT_THAT(sequence, Contains("ended 0"));
    EXPECT_THAT(sequence, Contains("ended 1"));
    EXPECT_EQ(sequence[sequence.size() - 3], "stopping");
    // The last progress comes after stopping, which is what lets it carry the final size and
    // duration.
    EXPECT_EQ(sequence[sequence.size() - 2], "progress");
    EXPECT_EQ(sequence.back(), "finished");
    // Streams are numbered in the order they were passed. The 50 are the source's frames, 48000 /
    // 960, not AAC packets, of which 1024 samples each would make about 48.
    EXPECT_EQ(events.StreamFrames(), (std::map<int, long long>{{0, 50}, {1, FRAMES}}));
    // In microseconds, with slightly more than one frame period of 33333 allowed.
    EXPECT_NEAR(events.LastDuration(), 1000000, 34000);
    EXPECT_EQ(events.LastBytes(), static_cast<long long>(std::filesystem::file_size(path)));
}

// The bytes reported grow with every report, also while a MOV muxer holds a fragment of a
// second until it is whole (the file then grows a second at a time); the last report gives
// the finished file's size.
TEST(ProcessorReports, TheBytesGrowWithTheRecording)
{
    TempDir dir;
    const std::string path = dir.File("out.mov");
    // Three seconds, so that the recording spans several of the muxer's one-second fragments.
    auto pattern = PatternStream::Create({PixFmt::BGRA, {320, 240}, {30, 1}, 3 * FRAMES});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_QTRLE))},
                                    Proc::FORMAT_MOV, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    const std::vector<long long> bytes = events.ProgressBytes();
    ASSERT_GE(bytes.size(), 5u) << "a report every half second of media";
    // The last report is left out of the loop: it gives the finished file's size and is checked on
    // its own below.
    for (size_t i = 1; i + 1 < bytes.size(); ++i) EXPECT_GT(bytes[i], bytes[i - 1]) << "report " << i;
    EXPECT_EQ(bytes.back(), static_cast<long long>(std::filesystem::file_size(path)));
}

TEST(ProcessorReports, WithoutStreamsOnlyFinishAndMakeNoFile)
{
    TempDir dir;
    EventRecorder events;
    auto processor = StartProcessor({}, Proc::FORMAT_MP3, dir.File("out.mp3"), events);
    ASSERT_TRUE(events.WaitForEnd());
    // With nothing to write, the end is still reported, so a caller waiting for it does not hang.
    EXPECT_THAT(events.Reports(), ElementsAre("finished"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.mp3")));
}

TEST(ProcessorReports, StopBeforeStartDoesNothing)
{
    TempDir dir;
    auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 960, 48000});
    EventRecorder events;
    // Created directly and not through StartProcessor, so that Stop meets a processor that was
    // never started.
    auto processor = Proc::CreateStreamProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC))},
                                                 MakeMuxer(Proc::FORMAT_AAC, dir.File("out.aac")));
    processor->SetEvents(&events);
    processor->Stop();
    // Drops the reference before the checks, so that anything done or reported on destruction
    // would be seen by them.
    processor = nullptr;
    EXPECT_TRUE(events.Reports().empty());
    // An unstarted processor leaves its source alone, unlike one that fails after its start, which
    // terminates it.
    EXPECT_FALSE(tone->IsTerminated());
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.aac")));
}

// Failures reach OnError as MediaError with FFmpeg's reason and the file's path; the file is
// made only once the encoders are open.
TEST(ProcessorErrors, AFileThatCannotBeCreated)
{
    TempDir dir;
    // The directory in the path does not exist, and the muxer is expected to fail on that rather
    // than create it.
    const std::string path = dir.File("missing/out.wav");
    auto tone = ToneStream::Create({{48000, 2, SampleFmt::S16}, 960, 48000});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_PCM_S16LE))},
                                    Proc::FORMAT_WAV, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    // The failure is the whole story: no finished may follow an error, as a caller would take the
    // file for good.
    EXPECT_THAT(events.Reports(), ElementsAre("error"));
    EXPECT_THAT(events.ErrorText(), HasSubstr(path));
    EXPECT_THAT(events.ErrorText(), HasSubstr("No such file or directory"));
    // Rethrowing is the way to see the type behind an exception_ptr; the callback has to keep it
    // and not just pass on a text.
    EXPECT_THROW(std::rethrow_exception(events.Error()), Proc::MediaError);
    // The source is ended even though nothing could be written, so that it does not go on
    // producing for nobody.
    EXPECT_TRUE(tone->IsTerminated());
}

TEST(ProcessorErrors, AnEncoderThatRefusesItsSettings)
{
    TempDir dir;
    const std::string path = dir.File("out.mkv");
    Core::Property settings = VideoSettings(Proc::CODEC_ID_H264);
    // x264 looks the preset's name up when the encoder is opened, so creating the encoder below
    // succeeds and the refusal arrives as an event.
    settings[Proc::IFormatCodec::TAG_CODEC_OPTIONS_ENCODE].SetChild(Proc::IFormatCodec::TAG_PRESET, "no_such_preset");
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 64}, {30, 1}, FRAMES});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateVideoEncoder(pattern, settings)}, Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_THAT(events.Reports(), ElementsAre("error"));
    // The message has to name both the encoder and the file, since FFmpeg's reason alone tells
    // neither.
    EXPECT_THAT(events.ErrorText(), HasSubstr("libx264"));
    EXPECT_THAT(events.ErrorText(), HasSubstr(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProcessorErrors, APictureThatCannotBeConvertedIsNotEncoded)
{
    // MJPEG wants yuvj420p, so the picture goes through libswscale, which refuses one without
    // its chroma planes.
    auto picture = MakeBrokenPicture(PixFmt::YUV420P, {64, 48}, 1, 0x55);

    TempDir dir;
    const std::string path = dir.File("out.mkv");
    // Ten seconds, far more than what is read ahead while the file is set up (a second).
    auto pattern = PatternStream::Create({PixFmt::YUV420P, {64, 48}, {30, 1}, 10 * FRAMES}, {picture});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateVideoEncoder(pattern, VideoSettings(Proc::CODEC_ID_MJPEG))},
                                    Proc::FORMAT_MATROSKA, path, events);
    ASSERT_TRUE(events.WaitForEnd());
    // The file is already set up when the first picture is converted, so other reports may come
    // before the error; only the last one is fixed.
    EXPECT_EQ(events.Reports().back(), "error");
    EXPECT_THAT(events.ErrorText(), HasSubstr("Cannot convert yuv420p pictures for the mjpeg encoder for '" + path +
                                              "': Invalid argument"));
    // The first picture fails: nothing is read after what was read ahead.
    EXPECT_GE(pattern->FramesRead(), 1);
    // One second read ahead is 30 of the 300 pictures; a processor that went on after the failure
    // would read far more.
    EXPECT_LE(pattern->FramesRead(), FRAMES);
}

TEST(ProcessorErrors, ASourceWithoutAFormat)
{
    TempDir dir;
    // No rate, no channels and no sample format. Creating the encoder accepts this, and the
    // refusal comes through the events once the processor runs.
    auto tone = ToneStream::Create({{0, 0, SampleFmt::NONE}, 960, 48000});
    EventRecorder events;
    auto processor = StartProcessor({Codecs().CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC))},
                                    Proc::FORMAT_AAC, dir.File("out.aac"), events);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_THAT(events.Reports(), ElementsAre("error"));
    // The error keeps its own type here: a source without a format is a wrong argument, not a
    // failure inside FFmpeg, which would be a MediaError.
    EXPECT_THROW(std::rethrow_exception(events.Error()), std::invalid_argument);
}

}  // namespace
}  // namespace Quolin::Test
