// What a recording leaves when its process runs out of disk or is killed. Each case records
// in a child process, which tells the parent how far it has got through a pipe.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CaptureUtil/Encoder/Encoder.h"
#include "tests/platform/encoding/EncodingHelpers.h"

namespace Quolin::Grabix {
namespace {

using Proc::PixFmt;
using Proc::SampleFmt;
using ::testing::HasSubstr;

// A child process running body, which writes lines to the parent.
class Child {
public:
    explicit Child(const std::function<void(int out)>& body)
    {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            try {
                body(fds[1]);
            } catch (const std::exception& error) {
                Write(fds[1], std::string("exception ") + error.what());
            }
            _exit(0);  // no destructors, no leak check: the parent judges
        }
        close(fds[1]);
        in = fds[0];
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
        close(in);
    }

    static void Write(int out, const std::string& line)
    {
        const std::string text = line + "\n";
        (void)!write(out, text.data(), text.size());
    }

    // The next line; empty at the end or after timeout.
    std::string ReadLine(int timeoutMs = 60000)
    {
        for (;;) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            pollfd poll_fd{in, POLLIN, 0};
            if (poll(&poll_fd, 1, timeoutMs) <= 0) return std::string();
            char chunk[4096];
            const ssize_t count = read(in, chunk, sizeof chunk);
            if (count <= 0) return std::string();
            buffer.append(chunk, static_cast<size_t>(count));
        }
    }

    void Kill() { kill(pid, SIGKILL); }
    void Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
    int in = -1;
    std::string buffer;
};

// Writes every report to the parent, the error's text with it.
class ReportingSink : public Quolin::Test::EventRecorder {
public:
    explicit ReportingSink(int out) : out(out) {}
    void OnError(std::exception_ptr error) override
    {
        EventRecorder::OnError(error);
        Child::Write(out, "error " + ErrorText());
    }
    void OnFinished() override
    {
        EventRecorder::OnFinished();
        Child::Write(out, "finished");
    }

private:
    const int out;
};

// Makes a small file system at dir for this process alone; false where that is not allowed.
bool MountSmallDisk(const std::string& dir, const char* size)
{
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

enum class DiskLimit { SMALL_FILE_SYSTEM, FILE_SIZE_LIMIT };

struct FullDiskCase {
    const char* name;
    DiskLimit limit;
    const char* reason;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

class EncoderFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(EncoderFullDisk, ReportsTheReasonAndRemovesTheFile)
{
    const FullDiskCase& c = GetParam();
    Quolin::Test::TempDir dir;
    const std::string path = dir.File("recording");
    Child child([&](int out) {
        if (c.limit == DiskLimit::SMALL_FILE_SYSTEM) {
            if (!MountSmallDisk(dir.Path(), "256k")) return Child::Write(out, "unsupported");
        } else {
            signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
            const rlimit limit{256 * 1024, 256 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ReportingSink events(out);
        auto encoder = Encoder::Create(&events);
        std::string extension;
        // Far more than fits: a minute of pictures and sound.
        encoder->Start(extension, Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 60 * 48000}),
                       Quolin::Test::PatternStream::Create({PixFmt::YUV420P, {320, 240}, {30, 1}, 60 * 30}), path);
        events.WaitForEnd();
        encoder = nullptr;  // once its processor is gone, so is every report under way
        Child::Write(out, std::filesystem::exists(path) ? "file kept" : "file gone");
    });
    std::string line = child.ReadLine();
    if (line == "unsupported") GTEST_SKIP() << "No private tmpfs can be mounted here";
    EXPECT_THAT(line, HasSubstr("error "));
    EXPECT_THAT(line, HasSubstr(c.reason));
    EXPECT_THAT(line, HasSubstr(path));
    EXPECT_EQ(child.ReadLine(), "file gone");
    EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Limits, EncoderFullDisk,
                         ::testing::Values(FullDiskCase{"SmallFileSystem", DiskLimit::SMALL_FILE_SYSTEM, "No space left on device"},
                                           FullDiskCase{"FileSizeLimit", DiskLimit::FILE_SIZE_LIMIT, "File too large"}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

struct CrashCase {
    const char* name;
    PixFmt pixelFormat;
    Proc::FrameInfo size;
    const char* extension;
    long long killAfter;  // us of pictures handed to the encoder
    // What the file decodes to at least (s): about a second is lost, the cluster or fragment
    // being gathered and what the encoder still holds.
    double playableUpTo;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class EncoderCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(EncoderCrash, AKilledRecordingPlaysUpToAboutItsLastSecond)
{
    const CrashCase& c = GetParam();
    Quolin::Test::TempDir dir;
    const std::string path = dir.File("recording");
    Child child([&](int out) {
        auto pattern = Quolin::Test::PatternStream::Create({c.pixelFormat, c.size, {30, 1}, 60 * 30, true});
        // The pictures come in real time, as from a camera; the parent hears of each.
        pattern->SetOnRead([out](const Proc::IData* frame) {
            if (frame) Child::Write(out, std::to_string(frame->GetTime()));
        });
        ReportingSink events(out);
        auto encoder = Encoder::Create(&events);
        std::string extension;
        encoder->Start(extension, Quolin::Test::ToneStream::Create({{48000, 2, SampleFmt::S16}, 1024, 60 * 48000, true}),
                       pattern, path);
        Child::Write(out, extension);
        events.WaitForEnd(std::chrono::seconds(120));
    });
    // The first pictures may be read, and said, before Start has returned the extension.
    std::string extension;
    for (std::string line; extension.empty() && !(line = child.ReadLine()).empty();) {
        if (line.find_first_not_of("0123456789") != std::string::npos) extension = line;
    }
    EXPECT_EQ(extension, c.extension);
    for (std::string line; (line = child.ReadLine()).size() && line.find_first_not_of("0123456789") == std::string::npos;) {
        if (std::stoll(line) >= c.killAfter) break;
    }
    child.Kill();
    child.Wait();

    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_GE(Quolin::Test::DecodedVideoEnd(path), c.playableUpTo);
    EXPECT_EQ(Quolin::Test::DecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, EncoderCrash,
                         // At 720p x264 holds back as many pictures as it runs frame threads (22
                         // on 15 cores): the first cluster must be closed early to be out by 1.5 s.
                         ::testing::Values(CrashCase{"Matroska", PixFmt::YUV420P, {320, 240}, "mkv", 3000000, 1.9},
                                           CrashCase{"MatroskaEarly720p", PixFmt::YUV420P, {1280, 720}, "mkv", 1500000, 0.45},
                                           CrashCase{"Mov", PixFmt::BGRA, {320, 240}, "mov", 3000000, 1.9},
                                           CrashCase{"MovEarly", PixFmt::BGRA, {320, 240}, "mov", 1500000, 0.9}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Quolin::Grabix
