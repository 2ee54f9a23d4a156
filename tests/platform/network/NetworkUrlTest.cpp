// What a network output reads from its URL, and that no secret of it shows.

#include <gtest/gtest.h>

#include <stdexcept>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/media/FFmpegLog.h"
#include "platform/media/NetworkUrl.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Test {
namespace {

using Proc::NetworkUrl;

// Checks how an output URL is parsed, and that its secrets stay out of the masked form, of error
// messages and of FFmpeg's log. The table test compares each parsed URL with its row; the refusal
// test plants one marker in bad URLs and searches the exception text for it; the log test writes
// through av_log while a holder of secrets lives and again after it is gone.
struct UrlCase {
    const char* url;
    const char* container;
    bool listener;
    const char* masked;
    // Compared as a whole, so the order counts; a percent-encoded secret is listed twice, as
    // written and then decoded.
    std::vector<std::string> secrets;
};

class NetworkUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NetworkUrls, GiveTheContainerAndShowNoSecret)
{
    const UrlCase& c = GetParam();
    const NetworkUrl url = NetworkUrl::Parse(c.url);
    EXPECT_EQ(url.Container(), c.container);
    EXPECT_EQ(url.Listener(), c.listener);
    EXPECT_EQ(url.Masked(), c.masked);
    EXPECT_EQ(url.Secrets(), c.secrets);
    // The text stays as given, even an upper-case scheme that the masked form shows in lower case.
    EXPECT_EQ(url.Url(), c.url);
    for (const std::string& secret : c.secrets) EXPECT_EQ(url.Masked().find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(
    NetworkUrl, NetworkUrls,
    ::testing::Values(
        UrlCase{"srt://127.0.0.1:9000", "mpegts", false, "srt://127.0.0.1:9000", {}},
        UrlCase{"srt://:9000?mode=listener&latency=200000", "mpegts", true, "srt://:9000?mode=listener&latency=200000",
                {}},
        UrlCase{"SRT://host:1?streamid=%23!::r=live,u=me&passphrase=longsecret1", "mpegts", false,
                "srt://host:1?streamid=****&passphrase=****", {"%23!::r=live,u=me", "#!::r=live,u=me", "longsecret1"}},
        UrlCase{"rtmp://live.example/app/abc123", "flv", false, "rtmp://live.example/app/****", {"abc123"}},
        UrlCase{"rtmps://h:443/app/inst/k3y?token=t0k", "flv", false, "rtmps://h:443/app/inst/****",
                {"t0k", "k3y?token=t0k", "k3y"}},
        UrlCase{"rtmp://me:pa%40ss@h/app/key", "flv", false, "rtmp://me:****@h/app/****", {"pa%40ss", "pa@ss", "key"}}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return "Case" + std::to_string(info.index); });

// Refused with a message that names the URL masked (and nothing after an unknown scheme).
TEST(NetworkUrl, RefusesWhatNoOutputSpeaksWithoutShowingItsSecrets)
{
    // In turn: a scheme that is not spoken, SRT without a port, SRT without a host and not in
    // listener mode, RTMP without a host, without a path, and with an app but no key, and a port
    // above 65535.
    const char* const refused[] = {"udp://127.0.0.1:9000?key=hidden0", "srt://127.0.0.1?passphrase=hidden0",
                                   "srt://:9000?passphrase=hidden0", "rtmp:///app/hidden0", "rtmp://host?key=hidden0", "rtmp://host/app?key=hidden0",
                                   "srt://host:99999?streamid=hidden0"};
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        try {
            NetworkUrl::Parse(url);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).find("hidden0"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(NetworkUrl::IsNetwork("srt://x:1"));
    EXPECT_FALSE(NetworkUrl::IsNetwork("take.mkv"));
    // A scheme name further inside a path does not make it a network URL.
    EXPECT_FALSE(NetworkUrl::IsNetwork("dir/srt:/x"));
}

// FFmpeg's own lines show a secret as **** while its holder lives, whatever FFmpeg makes of the
// URL; the longest secret first, so that one holding another goes whole.
TEST(HiddenInFFmpegLog, MasksFFmpegsOwnLinesWhileItLives)
{
    Proc::RouteFFmpegLogToGlog();
    LogCapture log(4000);
    {
        // The shorter secret is given first on purpose: masking in this order would leave
        // "****?token=t0k" in the path.
        const Proc::HiddenInFFmpegLog hidden({"k3y", "k3y?token=t0k"});
        av_log(nullptr, AV_LOG_ERROR, "Proto = rtmp, path = /live/k3y?token=t0k, fname = k3y\n");
        EXPECT_EQ(Proc::MaskLogSecrets("k3y"), "****");
    }
    av_log(nullptr, AV_LOG_ERROR, "after: k3y\n");
    // Looked up after the holder is gone, so the line must have been masked when it was written.
    EXPECT_TRUE(log.Contains("FFmpeg: Proto = rtmp, path = /live/****, fname = ****"));
    EXPECT_TRUE(log.Contains("FFmpeg: after: k3y"));
}

}  // namespace
}  // namespace Quolin::Test
