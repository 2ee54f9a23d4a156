// Several audio tracks in one file (StartTracksOn): each source its own track, in order before
// the video, in the containers that hold them; refused where one track is all a file holds.

#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CaptureUtil/Encoder/Encoder.h"
#include "platform/media/DataOutputFF.h"
#include "tests/platform/encoding/EncodingHelpers.h"
#include "tests/support/SoundAnalysis.h"

namespace Quolin::Grabix {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;
using Quolin::Test::EventRecorder;
using Quolin::Test::TempDir;
using ::testing::HasSubstr;

constexpr int RATE = 48000;
constexpr double TONE = 12000.0 / 32768;  // the test tone's amplitude in S16

// The last option is the total in samples per channel, so passing rate makes a tone last one
// second whatever its rate: 48000 samples at 48 kHz, 44100 at 44.1 kHz, cut into frames of 1024.
boost::intrusive_ptr<Proc::IStreamAudio> Tone(double frequency, int channels = 2, int rate = RATE)
{
    Quolin::Test::ToneOptions options{{rate, channels, SampleFmt::S16}, 1024, rate};
    options.frequency = frequency;
    return Quolin::Test::ToneStream::Create(options);
}

boost::intrusive_ptr<Proc::IStreamVideo> Pictures(PixFmt format)
{
    // Thirty pictures at 30 a second: one second of video, as long as the tones. The video frame
    // count of 30 expected below comes from here.
    return Quolin::Test::PatternStream::Create({format, {160, 120}, {30, 1}, 30, false, 10});
}

struct TracksCase {
    const char* name;
    PixFmt video;
    const char* extension;
    // The name list the probe reports, compared as one string. It is not the extension: an mkv
    // file reads back as "matroska,webm".
    const char* probedFormat;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const TracksCase& c, std::ostream* out) { *out << c.name; }

// Only the TEST_P uses this fixture. The plain TESTs share its name without a clash, because the
// instantiated suite is listed as Containers/EncoderTracks.
class EncoderTracks : public ::testing::TestWithParam<TracksCase> {};

// Three sources of three tones, one of them mono and one at 44.1 kHz: three tracks, each its
// own tone alone, then the video; every reader finds them, the reports number them in order.
TEST_P(EncoderTracks, EachSourceIsATrackOfItsOwnBeforeTheVideo)
{
    const TracksCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(std::string("tracks.") + c.extension);
    // The encoder gets a bare pointer to the recorder, so the recorder is declared first and
    // destroyed last.
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    std::string extension;
    // The position in the list is the track's number: 440 Hz is 0, 660 Hz is 1, 880 Hz is 2, and
    // the video follows as 3. The call returns while the recording still runs, hence the wait
    // before the file is looked at.
    encoder->StartTracksOn(extension, {Tone(440), Tone(660, 1), Tone(880, 2, 44100)}, Pictures(c.video),
                           Core::DataOutputFF::Create(path), {c.extension, ""});
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    EXPECT_EQ(extension, c.extension);
    EXPECT_EQ(events.StreamFrames().size(), 4u);
    EXPECT_EQ(events.StreamFrames().at(3), 30);  // the video last

    const Quolin::Test::ProbeResult probe = Quolin::Test::Probe(path);
    EXPECT_EQ(probe.format.at("format_name"), c.probedFormat);
    ASSERT_EQ(probe.streams.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(probe.streams[i].at("codec_type"), "audio") << i;
    EXPECT_EQ(probe.streams[3].at("codec_type"), "video");
    EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");

    const double tones[] = {440, 660, 880};
    for (int track = 0; track < 3; ++track) {
        // Each track is decoded at RATE, the 44.1 kHz one too, so one analysis fits all three. The
        // stretch lies inside the one second of sound, clear of its start and end.
        const auto sound = Quolin::Test::DecodedSound(path, track, RATE, 0.2, 0.6);
        // Each track is measured for all three tones, nine measurements a file, so swapped tracks
        // fail as well as mixed ones: 440 Hz leaking into track 1 shows up at track 1, other 0.
        for (int other = 0; other < 3; ++other) {
            const double amplitude = Quolin::Test::ToneAmplitude(sound, RATE, tones[other]);
            if (other == track) {
                // TONE is about 0.366, so amplitudes from about 0.336 to 0.396 pass; a foreign
                // tone may reach 0.01, less than 3 % of that.
                EXPECT_NEAR(amplitude, TONE, 0.03) << "track " << track;
            } else {
                EXPECT_LT(amplitude, 0.01) << "track " << track << " holds " << tones[other] << " Hz";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EncoderTracks,
                         ::testing::Values(TracksCase{"Matroska", PixFmt::YUV420P, "mkv", "matroska,webm"},
                                           TracksCase{"Mov", PixFmt::BGRA, "mov", "mov,mp4,m4a,3gp,3g2,mj2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderTracks, OneTrackOrNoneIsWhatTheOtherStartsWrite)
{
    TempDir dir;
    EventRecorder one, none;
    std::string extension;
    auto first = Encoder::Create(&one);
    first->StartTracksOn(extension, {Tone(440)}, nullptr, Core::DataOutputFF::Create(dir.File("one.mp3")), {});
    // The extension is filled in by the time the start returns. It has to be checked here, since
    // the second start writes to the same string.
    EXPECT_EQ(extension, "mp3");
    auto second = Encoder::Create(&none);
    second->StartTracksOn(extension, {}, Pictures(PixFmt::YUV420P), Core::DataOutputFF::Create(dir.File("none.mkv")), {});
    EXPECT_EQ(extension, "mkv");
    // Both recordings may run at the same time, so each has a recorder of its own and is waited
    // for separately.
    ASSERT_TRUE(one.WaitForEnd());
    ASSERT_TRUE(none.WaitForEnd());
    EXPECT_EQ(Quolin::Test::Probe(dir.File("one.mp3")).streams.size(), 1u);
    const auto probe = Quolin::Test::Probe(dir.File("none.mkv"));
    // Exactly one stream: an empty list of sources leaves no silent audio track behind.
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].at("codec_type"), "video");
}

// What a file of sound alone cannot hold, and a track without a stream, are refused before
// anything is written.
TEST(EncoderTracks, MoreThanOneTrackWithoutVideoOrANullTrackIsRefused)
{
    TempDir dir;
    EventRecorder events;
    // One encoder takes every refused start in turn, so a refusal must not leave it counting as
    // started: the next round expects the same message again.
    auto encoder = Encoder::Create(&events);
    std::string extension;
    for (const char* container : {"", "mp3", "wav", "aac"}) {
        const std::string path = dir.File(std::string("two.") + container);
        try {
            encoder->StartTracksOn(extension, {Tone(440), Tone(660)}, nullptr, Core::DataOutputFF::Create(path),
                                   {container, ""});
            ADD_FAILURE() << container << " took two tracks";
        } catch (const std::invalid_argument& refused) {
            EXPECT_THAT(refused.what(), HasSubstr("2 audio tracks without video")) << container;
        }
        // The output object was made before the start was refused, so this shows that neither step
        // leaves a file.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // This start has a video, so the null track alone is the reason to refuse; the next one has a
    // good track and lacks only the output.
    EXPECT_THROW(encoder->StartTracksOn(extension, {Tone(440), nullptr}, Pictures(PixFmt::YUV420P),
                                        Core::DataOutputFF::Create(dir.File("null.mkv")), {}),
                 std::invalid_argument);
    EXPECT_THROW(encoder->StartTracksOn(extension, {Tone(440)}, nullptr, nullptr, {}), std::invalid_argument);
    // A refusal is told by the exception alone; the observer hears nothing of any of these starts.
    EXPECT_TRUE(events.Reports().empty());
}

// A track whose source has ended already is no reason to refuse the others.
TEST(EncoderTracks, ATrackThatEndedBeforeTheStartLeavesTheOthersFile)
{
    TempDir dir;
    const std::string path = dir.File("ended.mkv");
    EventRecorder events;
    auto encoder = Encoder::Create(&events);
    auto ended = Tone(660);
    ended->Terminate();
    std::string extension;
    encoder->StartTracksOn(extension, {Tone(440), ended}, Pictures(PixFmt::YUV420P), Core::DataOutputFF::Create(path), {});
    ASSERT_TRUE(events.WaitForEnd());
    ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
    // The ended track keeps its number and counts no frames, so the numbers of the streams after
    // it do not shift.
    EXPECT_EQ(events.StreamFrames().at(1), 0);
    EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
    EXPECT_NEAR(Quolin::Test::ToneAmplitude(Quolin::Test::DecodedSound(path, 0, RATE, 0.2, 0.6), RATE, 440), TONE, 0.03);

    // Every stream ended: nothing could be recorded.
    auto alsoEnded = Tone(440);
    alsoEnded->Terminate();
    // The encoder that has just finished is started again, this time with no live stream: both
    // tracks have ended and there is no video.
    EXPECT_THROW(encoder->StartTracksOn(extension, {alsoEnded, ended}, nullptr, Core::DataOutputFF::Create(path), {"mkv", ""}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace Quolin::Grabix
