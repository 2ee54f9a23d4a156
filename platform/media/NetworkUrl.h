#pragma once
// NetworkUrl: where a network output sends, read from its URL, with the URL's secrets known so
// that nothing shows them.
//
//   srt://HOST:PORT[?OPTIONS]         MPEG-TS over SRT; a caller, or ?mode=listener to wait
//                                     for the receiver's call (HOST may then be empty)
//   rtmp://HOST[:PORT]/APP[/...]/KEY  FLV over RTMP (rtmps:// over TLS); KEY is the stream key,
//                                     which is needed
//
//   NetworkUrl url = NetworkUrl::Parse("rtmp://live.example/app/abc123");
//   url.Masked();     // "rtmp://live.example/app/****"
//   url.Secrets();    // {"abc123"}
//
// Secrets: a password in the user part (user:PASS@), the values of the options that carry
// one (passphrase, streamid, password, key, token, ...) and an RTMP stream key with what
// follows it. The options are otherwise passed to FFmpeg's protocol as they stand.
//
// Threads: none; values.

#include <string>
#include <vector>

namespace Quolin::Proc {

class NetworkUrl {
public:
    // Whether text names a network place ("scheme://..."), as opposed to a file.
    static bool IsNetwork(const std::string& text);
    // Throws std::invalid_argument, its message showing the URL masked, for a protocol that
    // no network output speaks and for a URL that lacks what its protocol needs.
    static NetworkUrl Parse(const std::string& text);

    const std::string& Url() const { return url; }
    // "srt", "rtmp" or "rtmps".
    const std::string& Protocol() const { return protocol; }
    // The libavformat muxer the protocol carries: "mpegts" or "flv".
    const std::string& Container() const { return container; }
    // An SRT listener: it waits for the receiver to call.
    bool Listener() const { return listener; }
    // The URL with every secret as ****.
    const std::string& Masked() const { return masked; }
    // The secrets as they stand in the URL, and as decoded where %-escapes differ.
    const std::vector<std::string>& Secrets() const { return secrets; }

private:
    NetworkUrl() = default;

    std::string url;
    std::string protocol;
    std::string container;
    bool listener = false;
    std::string masked;
    std::vector<std::string> secrets;
};

}  // namespace Quolin::Proc
