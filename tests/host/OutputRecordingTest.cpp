// OutputRecording with the real encoder, on splitters the test feeds as a back end would: what
// it says of a stream that was asked for and recorded nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "host/OutputRecording.h"
#include "platform/capture/TimeShift.h"
#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "tests/support/TempDir.h"

namespace Quolin::Host {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;

constexpr Proc::SampleInfo TONE{48000, 2, Proc::SampleFmt::S16};
constexpr Proc::FrameInfo PICTURE{64, 48};
constexpr long long FRAME = 33333;  // us

// What the recorder's loop would run: the reports the output posts.
class Loop {
public:
    OutputRecording::Poster Poster()
    {
        return [this](std::function<void()> call) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::move(call));
            posted.notify_all();
        };
    }
    // Runs what is posted until done holds; false after a minute.
    bool RunUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!posted.wait_until(lock, deadline, [&] { return !calls.empty(); })) return false;
            auto call = std::move(calls.front());
            calls.pop_front();
            lock.unlock();
            call();
        }
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> calls;  // guarded by mutex
};

// The sound's only frame ends before the first picture, and so before the line's start: the
// capture stream drops it, and hands out nothing but fillers once the source stays silent
// past its read time-out. The file keeps the pictures; the sound recorded nothing, and the
// output says so, however many fillers stand in for it.
TEST(OutputRecording, AStreamOfFillersAloneRecordedNothing)
{
    Quolin::Test::TempDir directory;
    Options options;
    options.duration = 60'000'000;
    OutputFile file = OutputFile::Named(directory.File("take.mkv"), "", false);
    file.Claim(true);
    Loop loop;
    bool ended = false;
    OutputRecording output(std::move(file), true, options, loop.Poster(), [&](OutputRecording&) { ended = true; });

    auto audio = Grabix::StreamSplitter<IStreamAudio>::Create();
    audio->SetFormatCodec(Proc::IFormatCodecAudio::Create(TONE));
    auto video = Grabix::StreamSplitter<IStreamVideo>::Create();
    video->SetFormatCodec(Proc::IFormatCodecVideo::Create(Proc::PixFmt::YUV420P, PICTURE, Core::Rational(30)));
    const auto line = Grabix::TimeShift::Create();
    output.Begin(output.Connect(audio, video, line), line);
    ASSERT_EQ(output.GetState(), OutputRecording::State::Running) << output.Error();

    const long long start = Core::GetUpTime();
    auto sound = Proc::DataAudioFF::CreateBySampleCount(TONE, 960);
    sound->Clear();
    sound->SetTime(start);
    audio->PushFrame(sound);
    std::atomic<bool> filled{false};
    std::thread pictures([&] {
        for (long long number = 0; !filled && number < 60 * 30; ++number) {
            const long long time = start + 100'000 + number * FRAME;
            std::this_thread::sleep_for(std::chrono::microseconds(std::max(0LL, time - Core::GetUpTime())));
            auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, PICTURE, nullptr);
            picture->SetTime(time);
            picture->SetDuration(FRAME);
            video->PushFrame(picture);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.Figures(false).audio.fillers == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    filled = output.Figures(false).audio.fillers > 0;
    pictures.join();
    ASSERT_TRUE(filled.load()) << "no filler came";
    output.Stop();
    ASSERT_TRUE(loop.RunUntil([&] { return ended; }));
    EXPECT_EQ(output.GetState(), OutputRecording::State::Finished) << output.Error();
    EXPECT_EQ(output.Figures(true).audio.frames, output.Figures(true).audio.fillers);
    EXPECT_GT(output.Figures(true).video.frames, 0);
    EXPECT_EQ(output.EmptyStream().rfind("the audio (test:tone) recorded nothing", 0), 0u) << output.EmptyStream();
    output.File().Discard();
    output.Release();
    audio->Stop();
    video->Stop();
}

}  // namespace
}  // namespace Quolin::Host
