// The ring of encoded packets: its bounds and cuts on packets made up for the purpose (their
// times, sizes and key frames exact), and files written from it with the real encoders,
// checked with ffprobe, by decoding and with GStreamer.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/MediaError.h"
#include "platform/media/PacketRing.h"
#include "tests/platform/encoding/EncodingHelpers.h"

namespace Quolin::Test {
namespace {

using Proc::PacketRing;

constexpr long long SECOND = 1000000;
constexpr int RATE = 30;
constexpr int SAMPLE_RATE = 48000;
constexpr int AAC_FRAME = 1024;

struct ParametersFree {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Streams of made-up packets, as the encoder gives them: the audio first (stream 0), AAC's
// 1024 samples a packet at 48 kHz; the video second, 30 pictures a second, a key frame every
// gop pictures, each of pictureBytes.
class MadeUp {
public:
    MadeUp(bool audio, bool video, int gop = RATE, int pictureBytes = 1000)
        : audio(audio), video(video), gop(gop), pictureBytes(pictureBytes)
    {
    }

    // Gives ring its streams.
    void Streams(PacketRing& ring)
    {
        std::vector<PacketRing::StreamSpec> specs;
        if (audio) {
            audioParameters->codec_type = AVMEDIA_TYPE_AUDIO;
            audioParameters->codec_id = AV_CODEC_ID_AAC;
            specs.push_back({audioParameters.get(), {1, SAMPLE_RATE}, {0, 1}});
        }
        if (video) {
            videoParameters->codec_type = AVMEDIA_TYPE_VIDEO;
            videoParameters->codec_id = AV_CODEC_ID_H264;
            specs.push_back({videoParameters.get(), {1, RATE}, {RATE, 1}});
        }
        ring.SetStreams(specs);
    }

    // Pushes the streams on to seconds: each picture, then the sound that begins before it ends.
    void FeedTo(PacketRing& ring, double seconds, const std::function<void()>& afterEach = {})
    {
        const long long pictures = std::llround(seconds * RATE);
        while ((video ? nextPicture : nextPacket * AAC_FRAME * RATE / SAMPLE_RATE) < pictures) {
            if (video) {
                Push(ring, VideoIndex(), nextPicture, 1, pictureBytes, nextPicture % gop == 0);
                ++nextPicture;
            }
            if (audio) {
                const long long until = video ? nextPicture * SAMPLE_RATE / RATE : (nextPacket + 1) * AAC_FRAME;
                while (nextPacket * AAC_FRAME < until) {
                    Push(ring, 0, nextPacket * AAC_FRAME, AAC_FRAME, 300, true);
                    ++nextPacket;
                }
            }
            if (afterEach) afterEach();
        }
    }

    // Sound alone, on to seconds.
    void FeedSoundTo(PacketRing& ring, double seconds)
    {
        while (nextPacket * AAC_FRAME < seconds * SAMPLE_RATE) {
            Push(ring, 0, nextPacket * AAC_FRAME, AAC_FRAME, 300, true);
            ++nextPacket;
        }
    }

    int VideoIndex() const { return audio ? 1 : 0; }

    static void Push(PacketRing& ring, int stream, long long pts, long long duration, int bytes, bool key)
    {
        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        ASSERT_EQ(av_new_packet(packet.get(), bytes), 0);
        std::memset(packet->data, 0, static_cast<size_t>(bytes));
        packet->pts = packet->dts = pts;
        packet->duration = duration;
        if (key) packet->flags |= AV_PKT_FLAG_KEY;
        ring.Push(stream, packet.get());
    }

private:
    const bool audio, video;
    const int gop, pictureBytes;
    long long nextPicture = 0;
    long long nextPacket = 0;
    std::unique_ptr<AVCodecParameters, ParametersFree> audioParameters{avcodec_parameters_alloc()};
    std::unique_ptr<AVCodecParameters, ParametersFree> videoParameters{avcodec_parameters_alloc()};
};

boost::intrusive_ptr<PacketRing> Ring(double seconds, long long bytes = 1LL << 30)
{
    return PacketRing::Create({std::llround(seconds * SECOND), bytes});
}

// 10 s into a ring of 3 s: the groups that leave 3 s behind them go, so it holds 7 s to 10 s;
// a snapshot starts at the latest key frame that leaves what it asks for, or the oldest.
TEST(PacketRing, KeepsTheDurationInWholeGroupsAndCutsAtAKeyFrame)
{
    auto ring = Ring(3);
    MadeUp streams(true, true);
    streams.Streams(*ring);
    long long longest = 0;
    streams.FeedTo(*ring, 10, [&] { longest = std::max(longest, ring->GetFigures().duration); });
    EXPECT_LT(longest, 4 * SECOND) << "at most the duration and one group";
    EXPECT_EQ(ring->GetFigures().duration, 3 * SECOND);
    EXPECT_FALSE(ring->GetFigures().bytesBound);
    EXPECT_EQ(ring->GetFigures().dropped, 0);

    struct Case {
        double asked;
        long long until;
        long long start, end;  // us
    };
    for (const Case& c : {Case{3, PacketRing::NO_END, 7 * SECOND, 10 * SECOND},
                          Case{2.5, PacketRing::NO_END, 7 * SECOND, 10 * SECOND},
                          Case{1.2, PacketRing::NO_END, 8 * SECOND, 10 * SECOND},
                          Case{0.1, PacketRing::NO_END, 9 * SECOND, 10 * SECOND},
                          Case{30, PacketRing::NO_END, 7 * SECOND, 10 * SECOND},
                          Case{1, 9 * SECOND + SECOND / 2, 8 * SECOND, 9 * SECOND + SECOND / 2},
                          Case{5, 8 * SECOND, 7 * SECOND, 8 * SECOND}}) {
        SCOPED_TRACE(testing::Message() << c.asked << " s up to " << c.until);
        const PacketRing::Snapshot snapshot = ring->Take(std::llround(c.asked * SECOND), c.until);
        EXPECT_EQ(snapshot.Start(), c.start);
        EXPECT_EQ(snapshot.End(), c.end);
        // Every picture from the key frame to the end, and the sound that begins there.
        const long long pictures = (c.end - c.start) * RATE / SECOND;
        const long long sound = static_cast<long long>(std::ceil(c.end * 48.0 / AAC_FRAME / 1000)) -
                                static_cast<long long>(std::ceil(c.start * 48.0 / AAC_FRAME / 1000));
        EXPECT_EQ(static_cast<long long>(snapshot.Packets()), pictures + sound);
    }
    EXPECT_TRUE(ring->Take(SECOND, 7 * SECOND).Empty()) << "nothing held before the oldest key frame";

    streams.FeedTo(*ring, 10.5);
    EXPECT_EQ(ring->GetFigures().duration, 3 * SECOND + SECOND / 2) << "the next group leaves less than 3 s";
    streams.FeedTo(*ring, 11);
    EXPECT_EQ(ring->GetFigures().duration, 3 * SECOND);
}

// A cap below what the duration needs: the ring never holds more (checked after every
// picture), the oldest groups go first, and it says that the bytes bound it.
TEST(PacketRing, NeverHoldsMoreThanItsBytesAndDropsTheOldestGroupsFirst)
{
    // Two and a half groups of pictures and their sound.
    const long long group = RATE * (1000 + PacketRing::PACKET_OVERHEAD) + 47 * (300 + PacketRing::PACKET_OVERHEAD);
    auto ring = Ring(10, group * 5 / 2);
    MadeUp streams(true, true);
    streams.Streams(*ring);
    long long most = 0;
    streams.FeedTo(*ring, 8, [&] { most = std::max(most, ring->GetFigures().bytes); });
    const PacketRing::Figures figures = ring->GetFigures();
    EXPECT_LE(figures.peakBytes, ring->GetLimits().bytes);
    EXPECT_GE(figures.peakBytes, most);
    EXPECT_TRUE(figures.bytesBound);
    EXPECT_GT(figures.dropped, 0);
    EXPECT_GE(figures.duration, 2 * SECOND);
    EXPECT_LT(figures.duration, 3 * SECOND);
    const PacketRing::Snapshot snapshot = ring->Take(10 * SECOND);
    EXPECT_EQ(snapshot.Start() % SECOND, 0) << "at a key frame";
    EXPECT_EQ(snapshot.End(), 8 * SECOND);
}

// A group alone larger than the cap cannot be kept whole: it goes, and so does every picture
// up to the next key frame, which nothing could be decoded from; the ring stays within its
// bytes and starts at a key frame whenever it holds pictures.
TEST(PacketRing, AGroupLargerThanTheBytesGoesUntilTheNextKeyFrame)
{
    auto ring = Ring(10, 20 * (5000 + PacketRing::PACKET_OVERHEAD));
    MadeUp streams(false, true, RATE, 5000);
    streams.Streams(*ring);
    streams.FeedTo(*ring, 0.9);
    EXPECT_EQ(ring->GetFigures().packets, 0) << "the 21st picture made the group too large";
    EXPECT_EQ(ring->GetFigures().dropped, 27);
    EXPECT_TRUE(ring->Take(SECOND).Empty());
    streams.FeedTo(*ring, 1.5);
    EXPECT_EQ(ring->GetFigures().packets, 15);
    EXPECT_LE(ring->GetFigures().peakBytes, ring->GetLimits().bytes);
    EXPECT_EQ(ring->Take(SECOND).Start(), SECOND);
}

// Sound alone is cut at any packet: each is a key frame.
TEST(PacketRing, SoundAloneIsCutAtAnyPacket)
{
    auto ring = Ring(2);
    MadeUp streams(true, false);
    streams.Streams(*ring);
    streams.FeedSoundTo(*ring, 5);
    const PacketRing::Figures figures = ring->GetFigures();
    EXPECT_GE(figures.duration, 2 * SECOND);
    EXPECT_LT(figures.duration, 2 * SECOND + AAC_FRAME * SECOND / SAMPLE_RATE + 1);
    const PacketRing::Snapshot snapshot = ring->Take(SECOND);
    EXPECT_GE(snapshot.Length(), SECOND);
    EXPECT_LT(snapshot.Length(), SECOND + AAC_FRAME * SECOND / SAMPLE_RATE + 1);
}

// A snapshot ends where every stream has come, and waiting for a moment waits for every
// stream, or for their end.
TEST(PacketRing, EndsWhereEveryStreamHasComeAndWaitsForThem)
{
    auto ring = Ring(5);
    MadeUp streams(true, true);
    streams.Streams(*ring);
    streams.FeedTo(*ring, 4);
    // The pictures on to 4.5 s, the sound not.
    for (int picture = 4 * RATE; picture < 4 * RATE + RATE / 2; ++picture) {
        MadeUp::Push(*ring, 1, picture, 1, 1000, false);
    }
    const PacketRing::Snapshot snapshot = ring->Take(2 * SECOND);
    EXPECT_EQ(snapshot.Start(), 2 * SECOND);
    EXPECT_LE(snapshot.End(), 4 * SECOND + AAC_FRAME * SECOND / SAMPLE_RATE) << "where the sound ends";
    EXPECT_GE(snapshot.End(), 4 * SECOND);
    EXPECT_FALSE(ring->WaitUntil(4 * SECOND + SECOND / 4, std::chrono::milliseconds(10)));
    EXPECT_TRUE(ring->WaitUntil(4 * SECOND, std::chrono::milliseconds(10)));
    ring->EndStreams();
    EXPECT_TRUE(ring->WaitUntil(100 * SECOND, std::chrono::milliseconds(10))) << "nothing more comes";
    EXPECT_TRUE(ring->GetFigures().ended);
    EXPECT_EQ(ring->Take(SECOND).End(), snapshot.End()) << "what it holds stays";
}

// A save is asked for at a moment the encoders have not given yet, and the ring moves on
// before they have: what was reserved keeps the stretch's start, and completing it adds what
// came up to the moment. A packet the ring dropped before the snapshot had it ends the
// snapshot there instead of leaving a hole in it.
TEST(PacketRing, AReservedSnapshotKeepsItsStartWhileTheRingMovesOn)
{
    auto ring = Ring(3);
    MadeUp streams(true, true);
    streams.Streams(*ring);
    streams.FeedTo(*ring, 10);
    PacketRing::Snapshot reserved = ring->Reserve(3 * SECOND, 11 * SECOND);
    streams.FeedTo(*ring, 12.5);
    EXPECT_EQ(ring->Take(3 * SECOND, 11 * SECOND).Start(), 9 * SECOND) << "the ring no longer holds 8 s to 9 s";
    EXPECT_TRUE(ring->Complete(reserved, std::chrono::milliseconds(0)));
    EXPECT_EQ(reserved.Start(), 8 * SECOND);
    EXPECT_EQ(reserved.End(), 11 * SECOND);
    const long long sound = static_cast<long long>(std::ceil(11 * 48000.0 / AAC_FRAME)) -
                            static_cast<long long>(std::ceil(8 * 48000.0 / AAC_FRAME));
    EXPECT_EQ(static_cast<long long>(reserved.Packets()), 3 * RATE + sound) << "every picture and the sound";

    // Reserved at 12.5 s for 2 s up to 20 s; by then the ring has dropped 12.5 s to 17 s unseen.
    PacketRing::Snapshot holed = ring->Reserve(2 * SECOND, 20 * SECOND);
    streams.FeedTo(*ring, 20);
    EXPECT_TRUE(ring->Complete(holed, std::chrono::milliseconds(0)));
    EXPECT_EQ(holed.Start(), 12 * SECOND);
    EXPECT_EQ(holed.End(), 12 * SECOND + SECOND / 2) << "up to what it had";
    // Not reached in time: the snapshot ends where the streams have come.
    PacketRing::Snapshot early = ring->Reserve(SECOND, 30 * SECOND);
    EXPECT_FALSE(ring->Complete(early, std::chrono::milliseconds(10)));
    EXPECT_EQ(early.End(), 20 * SECOND);
    EXPECT_EQ(early.Start(), 19 * SECOND);
}

// A host's mistake fails loudly.
TEST(PacketRing, MisuseFailsLoudly)
{
    EXPECT_THROW(PacketRing::Create({0, 1000}), std::invalid_argument);
    EXPECT_THROW(PacketRing::Create({SECOND, 0}), std::invalid_argument);
    auto ring = Ring(1);
    EXPECT_THROW(MadeUp::Push(*ring, 0, 0, 1, 10, true), std::logic_error) << "before the streams";
    EXPECT_THROW(ring->SetStreams({}), std::invalid_argument);
    EXPECT_THROW(ring->SetStreams({{nullptr, {1, 30}, {30, 1}}}), std::invalid_argument);
    MadeUp streams(true, true);
    streams.Streams(*ring);
    EXPECT_THROW(streams.Streams(*ring), std::logic_error) << "streams are given once";
    EXPECT_THROW(MadeUp::Push(*ring, 2, 0, 1, 10, true), std::invalid_argument);
    EXPECT_THROW(ring->Push(0, nullptr), std::invalid_argument);
    std::unique_ptr<AVPacket, PacketFree> timeless(av_packet_alloc());
    EXPECT_THROW(ring->Push(0, timeless.get()), std::invalid_argument);
    EXPECT_THROW(PacketRing::Snapshot().WriteTo(*MakeMuxer(Proc::FORMAT_MATROSKA, "/nonexistent/x.mkv")),
                 std::logic_error);
    ring->EndStreams();
    EXPECT_THROW(MadeUp::Push(*ring, 0, 0, 1, 10, true), std::logic_error) << "after the end";
}

// Pictures and sound pushed from threads of their own while others take snapshots, wait for
// moments and read the figures, as a host saving replays does: every snapshot starts at a
// key frame and ends in order, and the ring keeps within its bounds throughout.
TEST(PacketRing, StaysWholeWhilePushedFromTwoThreadsAndSnapshotted)
{
    constexpr int GROUPS = 200;
    auto ring = Ring(2, 5 * RATE * (1000 + PacketRing::PACKET_OVERHEAD));
    MadeUp streams(true, true);
    streams.Streams(*ring);
    std::atomic<bool> done{false};
    std::thread pictures([&] {
        for (int picture = 0; picture < GROUPS * RATE; ++picture) {
            MadeUp::Push(*ring, 1, picture, 1, 1000, picture % RATE == 0);
        }
    });
    std::thread sound([&] {
        for (long long packet = 0; packet * AAC_FRAME < GROUPS * SAMPLE_RATE; ++packet) {
            MadeUp::Push(*ring, 0, packet * AAC_FRAME, AAC_FRAME, 300, true);
        }
    });
    std::thread waiter([&] {
        for (int second = 1; second <= GROUPS && !done; ++second) {
            ring->WaitUntil(second * SECOND, std::chrono::seconds(10));
        }
    });
    int taken = 0;
    while (!done) {
        done = ring->GetFigures().packets > 0 && ring->Take(SECOND).End() >= GROUPS * SECOND - SECOND / RATE;
        const PacketRing::Snapshot snapshot = ring->Take(SECOND + SECOND / 2);
        if (snapshot.Empty()) continue;
        ++taken;
        EXPECT_EQ(snapshot.Start() % SECOND, 0) << "at a key frame";
        EXPECT_GT(snapshot.End(), snapshot.Start());
        EXPECT_LE(snapshot.Length(), 3 * SECOND) << snapshot.Start() << " " << snapshot.End() << " " << snapshot.Packets();
        EXPECT_LE(ring->GetFigures().bytes, ring->GetLimits().bytes);
    }
    pictures.join();
    sound.join();
    ring->EndStreams();
    waiter.join();
    EXPECT_GT(taken, 0);
    EXPECT_LE(ring->GetFigures().peakBytes, ring->GetLimits().bytes);
    EXPECT_EQ(ring->GetFigures().duration, 2 * SECOND);
}

// Real files. A tone whose phase tells the time to the millisecond (a low, odd frequency: a
// second later it is a quarter turn on, a packet of AAC later a sixth of a turn), and pictures
// that are all different, encoded as a recording is, into the ring as the processor's output,
// beside a file or alone.
constexpr double TONE = 10.25;
constexpr int WIDTH = 320, HEIGHT = 240;
constexpr int SECONDS = 8;

// The phase (radians, -pi to pi) of the tone in the file's left channel between seconds from
// and to of the file, against the tone as it was at shift + the file's time.
double TonePhase(const std::string& path, double shift, double from, double to)
{
    const ProbeResult probe = Probe(path);
    const double start = std::stod(probe.Stream("audio").at("start_time"));
    const std::string samples = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) +
                                           " -map 0:a -f f32le -ac 2 -ar 48000 -");
    double withSine = 0, withCosine = 0;
    const size_t frames = samples.size() / (2 * sizeof(float));
    for (size_t i = 0; i < frames; ++i) {
        const double time = start + static_cast<double>(i) / SAMPLE_RATE;
        if (time < from || time >= to) continue;
        float sample;
        std::memcpy(&sample, samples.data() + i * 2 * sizeof(float), sizeof sample);
        const double angle = 2 * M_PI * TONE * (shift + time);
        withSine += sample * std::sin(angle);
        withCosine += sample * std::cos(angle);
    }
    return std::atan2(withCosine, withSine);
}

// The MD5 of each decoded picture of the file from seconds from on (its time as the file has it).
std::vector<std::string> PictureHashes(const std::string& path, double from = 0)
{
    // "#tb 0: 1/1000" once, then "0,         21,         21,       33,   115200, <md5>" a picture.
    const std::string output = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -f framemd5 -");
    std::istringstream lines(output);
    int num = 1, den = 1;
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        if (std::sscanf(line.c_str(), "#tb 0: %d/%d", &num, &den) == 2 || line.empty() || line[0] == '#') continue;
        long long pts = 0;
        if (std::sscanf(line.c_str(), "%*d, %*d, %lld", &pts) != 1) continue;
        if (static_cast<double>(pts) * num / den >= from) hashes.push_back(line.substr(line.rfind(',') + 2));
    }
    return hashes;
}

Core::Property RecordingVideoSettings()
{
    Core::Property settings = VideoSettings(Proc::CODEC_ID_H264);
    settings.SetChild(Proc::IFormatCodec::TAG_BITRATE_MODE, Proc::IFormatCodec::TAG_BITRATE_MODE_VBR);
    settings.SetChild(Proc::IFormatCodec::TAG_QUALITY, 14);
    settings[Proc::IFormatCodec::TAG_CODEC_OPTIONS_ENCODE].SetChild(Proc::IFormatCodec::TAG_PRESET,
                                                                    Proc::IFormatCodecVideo::TAG_X264_PRESET_ULTRAFAST);
    settings.SetChild(Proc::IFormatCodecVideo::TAG_MAX_I_FRAME_INTERVAL, static_cast<long long>(RATE));
    settings.SetChild(Proc::IFormatCodecVideo::TAG_MAX_B_FRAME_SEQUENCE, 0);
    return settings;
}

struct RingCase {
    const char* label;
    bool withFile;  // the ring beside a recording's file, or alone
};

void PrintTo(const RingCase& ringCase, std::ostream* out) { *out << ringCase.label; }

class PacketRingFiles : public ::testing::TestWithParam<RingCase> {
protected:
    // SECONDS of the tone and the pictures through the encoders into ring (and recording.mkv).
    void Encode(const boost::intrusive_ptr<PacketRing>& ring)
    {
        auto tone = ToneStream::Create({{SAMPLE_RATE, 2, Proc::SampleFmt::S16}, AAC_FRAME, SECONDS * SAMPLE_RATE, false, TONE});
        auto pattern = PatternStream::Create({Proc::PixFmt::YUV420P, {WIDTH, HEIGHT}, {RATE, 1}, SECONDS * RATE, false,
                                              SECONDS * RATE});
        auto& codecs = *Proc::CoreManager::Instance().GetCodecFactory();
        auto file = GetParam().withFile ? MakeMuxer(Proc::FORMAT_MATROSKA, recording) : nullptr;
        EventRecorder events;
        auto processor = Proc::CreateStreamProcessor({codecs.CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC)),
                                                      codecs.CreateVideoEncoder(pattern, RecordingVideoSettings())},
                                                     file, {ring});
        processor->SetEvents(&events);
        processor->Start();
        ASSERT_TRUE(events.WaitForEnd());
        ASSERT_EQ(events.Reports().back(), "finished") << events.ErrorText();
        EXPECT_TRUE(ring->GetFigures().ended);
    }

    TempDir directory;
    const std::string recording = directory.File("recording.mkv");
};

// The last 3 s of 8, from a key frame: a Matroska file that decodes clean in FFmpeg and
// GStreamer, whose first picture is a key frame at 0 and whose sound begins with it (within
// one AAC packet, at its own time); it holds every picture of the stretch (those of the
// recording beside it, where there is one) and the sound of the same instants.
TEST_P(PacketRingFiles, WritesTheLastSecondsFromAKeyFrameWithBothStreamsAtZero)
{
    auto ring = Ring(4);
    Encode(ring);
    if (HasFatalFailure()) return;
    PacketRing::Snapshot snapshot = ring->Take(3 * SECOND);
    ASSERT_FALSE(snapshot.Empty());
    const double start = static_cast<double>(snapshot.Start()) / SECOND;
    const double length = static_cast<double>(snapshot.Length()) / SECOND;
    EXPECT_NEAR(start, 5.0, 1e-3) << "the key frame 3 s before the end";
    EXPECT_NEAR(length, 3.0, 0.05);

    const std::string path = directory.File("replay.mkv");
    snapshot.WriteTo(*MakeMuxer(Proc::FORMAT_MATROSKA, path));
    EXPECT_TRUE(snapshot.Empty()) << "it let go of its packets";
    EXPECT_EQ(DecodeErrors(path), "");
    const ProbeResult probe = Probe(path);
    EXPECT_EQ(probe.Stream("video").at("codec_name"), "h264");
    EXPECT_EQ(probe.Stream("audio").at("codec_name"), "aac");
    EXPECT_NEAR(std::stod(probe.Stream("video").at("start_time")), 0.0, 1e-3);
    const double soundStart = std::stod(probe.Stream("audio").at("start_time"));
    EXPECT_GE(soundStart, -1e-3);
    EXPECT_LT(soundStart, static_cast<double>(AAC_FRAME) / SAMPLE_RATE + 1e-3);
    EXPECT_EQ(std::stoll(probe.Stream("video").at("nb_read_frames")), std::llround(length * RATE));
    const std::string first = RunCommand("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 "
                                         "-read_intervals %+#1 " + Quote(path));
    EXPECT_EQ(first.substr(0, 1), "K") << "it starts with a key frame";
    EXPECT_NEAR(DiscoveredDuration(path), length, 0.05);

    // The sound of the stretch, in step with the pictures: a millisecond off would show.
    EXPECT_NEAR(std::remainder(TonePhase(path, start, 0.2, length - 0.2), 2 * M_PI), 0.0, 0.1);
    if (GetParam().withFile) {
        // The pictures are the recording's from the key frame on.
        const auto kept = PictureHashes(path);
        const double recordingVideoStart = std::stod(Probe(recording).Stream("video").at("start_time"));
        auto recorded = PictureHashes(recording, start + recordingVideoStart - 0.5 / RATE);
        ASSERT_GE(recorded.size(), kept.size());
        recorded.resize(kept.size());
        EXPECT_EQ(kept, recorded);
        EXPECT_EQ(DecodeErrors(recording), "") << "the recording is whole beside the ring";
    }
}

const RingCase RING_CASES[] = {{"BesideARecording", true}, {"Alone", false}};

INSTANTIATE_TEST_SUITE_P(Encoded, PacketRingFiles, ::testing::ValuesIn(RING_CASES),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.label); });

// A file that cannot be written fails as the muxer says, and the snapshot lets go all the same.
TEST(PacketRingSnapshot, AFileThatCannotBeWrittenFailsAsTheMuxerSays)
{
    auto ring = Ring(2);
    auto tone = ToneStream::Create({{SAMPLE_RATE, 2, Proc::SampleFmt::S16}, AAC_FRAME, SAMPLE_RATE, false, TONE});
    EventRecorder events;
    auto processor = Proc::CreateStreamProcessor(
        {Proc::CoreManager::Instance().GetCodecFactory()->CreateAudioEncoder(tone, AudioSettings(Proc::CODEC_ID_AAC))},
        nullptr, {ring});
    processor->SetEvents(&events);
    processor->Start();
    ASSERT_TRUE(events.WaitForEnd());
    PacketRing::Snapshot snapshot = ring->Take(SECOND);
    ASSERT_FALSE(snapshot.Empty());
    try {
        snapshot.WriteTo(*MakeMuxer(Proc::FORMAT_MATROSKA, "/dev/full"));
        ADD_FAILURE() << "no error";
    } catch (const Proc::MediaError& error) {
        EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(snapshot.Empty());
}

}  // namespace
}  // namespace Quolin::Test
