// 1280x720 pictures through a capture stream, the Encoder and H.264 into Matroska, against
// FFmpeg's command-line tool encoding the same raw pictures with the same settings.
//
// Both sides get the same 60 pictures, repeated: the Encoder from memory through a splitter
// and its capture stream, the tool from a raw file read in a loop (-stream_loop). Settings
// on both: libx264, preset ultrafast, profile high, tune film, crf 14, a key frame every 30
// frames, no B-frames, threads as many as x264 chooses; Matroska.
//
// Counters: fps, the frames encoded a second; peak_rss_MiB, the largest resident size so far
// of this process (Encoder) or of the tool. Run bench/encoder/run.sh for the figures pinned
// to two cores and on all, and for the peak memory of 600 and of 3000 frames, each in a
// process of its own.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "CaptureUtil/Encoder/Encoder.h"
#include "platform/foundation/UpTime.h"
#include "tests/CaptureUtil/Encoder/support/CaptureFeed.h"
#include "tests/platform/encoding/EncodingHelpers.h"

extern char** environ;

namespace {

using namespace Quolin;

constexpr Proc::FrameInfo SIZE{1280, 720};
constexpr int DISTINCT_PICTURES = 60;

const std::vector<boost::intrusive_ptr<Proc::DataVideoFF>>& Pictures()
{
    static const auto pictures = [] {
        std::vector<boost::intrusive_ptr<Proc::DataVideoFF>> made;
        for (int number = 0; number < DISTINCT_PICTURES; ++number) {
            made.push_back(Test::MakePatternPicture(Proc::PixFmt::YUV420P, SIZE, number));
        }
        return made;
    }();
    return pictures;
}

// The same pictures as one raw yuv420p file, for the tool.
const std::string& RawFile(const Test::TempDir& dir)
{
    static const std::string path = [&] {
        const std::string file = dir.File("pictures.yuv");
        std::ofstream out(file, std::ios::binary);
        const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, SIZE.width, SIZE.height, 1);
        std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
        for (const auto& picture : Pictures()) {
            const AVFrame* frame = picture->GetAVFrame();
            av_image_copy_to_buffer(buffer.data(), bytes, frame->data, frame->linesize, AV_PIX_FMT_YUV420P,
                                    SIZE.width, SIZE.height, 1);
            out.write(reinterpret_cast<const char*>(buffer.data()), bytes);
        }
        return file;
    }();
    return path;
}

double PeakResidentMiB(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_EncoderH264Matroska(benchmark::State& state)
{
    const long long frames = state.range(0);
    Pictures();
    for (auto _ : state) {
        Test::TempDir dir;
        const auto timeShift = Grabix::TimeShift::Create();
        Test::CaptureFeed<Proc::IStreamVideo> feed(
            Test::PatternStream::Create({Proc::PixFmt::YUV420P, SIZE, {30, 1}, frames, false, DISTINCT_PICTURES}, Pictures()), timeShift,
            Core::GetUpTime());
        Test::EventRecorder events;
        auto encoder = Grabix::Encoder::Create(&events);
        std::string extension;
        const auto start = std::chrono::steady_clock::now();
        encoder->Start(extension, nullptr, feed.Stream(), dir.File("recording"));
        feed.Start();
        if (!events.WaitForEnd(std::chrono::seconds(600)) || events.Reports().back() != "finished") {
            state.SkipWithError(("the recording failed: " + events.ErrorText()).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        feed.Join();
        if (extension != "mkv" || feed.Pushed() != frames || feed.Skipped() != 0) {
            state.SkipWithError("not every picture reached the file as H.264 in Matroska");
            break;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = PeakResidentMiB(RUSAGE_SELF);
}

void BM_FFmpegToolH264Matroska(benchmark::State& state)
{
    const long long frames = state.range(0);
    static const Test::TempDir dir;
    const std::string& raw = RawFile(dir);
    const std::string loops = std::to_string(frames / DISTINCT_PICTURES - 1);
    const std::string output = dir.File("tool.mkv");
    std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
        std::to_string(SIZE.width) + "x" + std::to_string(SIZE.height), "-r", "30", "-stream_loop", loops, "-i", raw,
        "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high", "-tune", "film", "-crf", "14", "-g", "30",
        "-bf", "0", "-f", "matroska", output};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the ffmpeg tool failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = PeakResidentMiB(RUSAGE_CHILDREN);
}

BENCHMARK(BM_FFmpegToolH264Matroska)->Arg(600)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncoderH264Matroska)->Arg(600)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
