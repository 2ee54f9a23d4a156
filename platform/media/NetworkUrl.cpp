/*
 * Splits a URL's text into authority, path and query and builds a masked twin of each, collecting
 * the secrets it masks in both their written and their %-decoded forms. Control runs once through
 * Parse: the parts common to the protocols come first, then a branch for RTMP or SRT sets the
 * container, joins the masked text and checks what that protocol needs. The masked text is joined
 * before those checks because their messages quote it. The text passed in is kept unchanged beside
 * the parsed parts, and nothing is remembered between calls.
 */
#include "platform/media/NetworkUrl.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

namespace Quolin::Proc {

namespace {

constexpr const char* MASK = "****";

// Options whose values are secrets, in any protocol.
const char* const SECRET_OPTIONS[] = {"passphrase", "streamid", "password", "pass", "pwd", "key",
                                      "token",      "secret",   "auth",     "sig",  "signature"};

// The cast to unsigned char is needed: tolower is undefined for the negative values that bytes
// above 127 have where char is signed.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Turns %XX into its byte, so "a%2Fb" gives "a/b". A % without two hex digits after it, as in
// "50%" or "%zz", is copied as it stands, which also keeps stoi from throwing; a + stays a +.
std::string Decoded(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Compares whole names in any case: "PassPhrase" is a secret, while "pbkeylen" stays shown
// although it contains "key".
bool IsSecretOption(const std::string& name)
{
    const std::string lower = Lower(name);
    return std::any_of(std::begin(SECRET_OPTIONS), std::end(SECRET_OPTIONS),
                       [&](const char* secret) { return lower == secret; });
}

}  // namespace

bool NetworkUrl::IsNetwork(const std::string& text)
{
    static const std::regex scheme(R"([A-Za-z][A-Za-z0-9+.-]*://.*)");
    return std::regex_match(text, scheme);
}

NetworkUrl NetworkUrl::Parse(const std::string& text)
{
    NetworkUrl parsed;
    parsed.url = text;
    const size_t schemeEnd = text.find("://");
    if (!IsNetwork(text) || schemeEnd == std::string::npos) throw std::invalid_argument("'" + text + "' is no URL");
    parsed.protocol = Lower(text.substr(0, schemeEnd));
    const std::string rest = text.substr(schemeEnd + 3);

    const size_t queryStart = rest.find('?');
    const std::string beforeQuery = rest.substr(0, queryStart);
    const std::string query = queryStart == std::string::npos ? "" : rest.substr(queryStart + 1);
    const size_t pathStart = beforeQuery.find('/');
    std::string authority = beforeQuery.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "" : beforeQuery.substr(pathStart);

    // Equal forms go in once and empty ones not at all, since an empty secret would match anywhere
    // in a text: "abc123" adds one entry, "a%2Fb" adds two.
    auto addSecret = [&](const std::string& secret) {
        for (const std::string& form : {secret, Decoded(secret)}) {
            if (!form.empty() && std::find(parsed.secrets.begin(), parsed.secrets.end(), form) == parsed.secrets.end()) {
                parsed.secrets.push_back(form);
            }
        }
    };

    // user[:password]@
    std::string maskedAuthority = authority;
    // The last @ ends the user part, so a password may itself contain one: "me:p@ss@host" gives
    // the password "p@ss" and the host "host".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string user = authority.substr(0, at);
        const size_t colon = user.find(':');
        if (colon != std::string::npos) {
            addSecret(user.substr(colon + 1));
            maskedAuthority = user.substr(0, colon + 1) + MASK + authority.substr(at);
        }
        authority = authority.substr(at + 1);
    }

    // Options: secrets masked, the rest as they stand.
    std::string maskedQuery;
    bool listener = false;
    size_t begin = 0;
    // For "a=1&b=2" begin goes 0, 4, 8 and stops past the size of 7; min turns the npos of the
    // last search into the size.
    while (!query.empty() && begin <= query.size()) {
        const size_t end = std::min(query.find('&', begin), query.size());
        const std::string option = query.substr(begin, end - begin);
        const size_t equals = option.find('=');
        const std::string name = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        std::string shown = option;
        if (equals != std::string::npos && IsSecretOption(name) && !value.empty()) {
            addSecret(value);
            shown = name + "=" + MASK;
        }
        if (Lower(name) == "mode" && Lower(value) == "listener") listener = true;
        maskedQuery += (maskedQuery.empty() ? "" : "&") + shown;
        begin = end + 1;
    }

    const std::string scheme = parsed.protocol + "://";
    std::string maskedPath = path;
    if (parsed.protocol == "rtmp" || parsed.protocol == "rtmps") {
        parsed.container = "flv";
        // The last segment after the application is the stream key; options after it are
        // the key's too (tokens, signatures).
        std::vector<std::string> segments;
        // Starts at 1 to pass the leading slash. Empty segments are skipped, so "/app//key/" gives
        // "app" and "key".
        for (size_t from = 1; from <= path.size();) {
            const size_t to = std::min(path.find('/', from), path.size());
            if (to > from) segments.push_back(path.substr(from, to - from));
            from = to + 1;
        }
        if (segments.size() >= 2) {
            addSecret(segments.back() + (query.empty() ? "" : "?" + query));
            addSecret(segments.back());
            maskedPath = path.substr(0, path.rfind(segments.back())) + MASK;
            maskedQuery.clear();
        }
        parsed.masked = scheme + maskedAuthority + maskedPath + (maskedQuery.empty() ? "" : "?" + maskedQuery);
        // The user part is already cut off here, so a leading colon means a port without a host.
        if (authority.empty() || authority.front() == ':' || segments.size() < 2) {
            throw std::invalid_argument(parsed.masked + ": an RTMP URL names a server, an application and a stream key: " +
                                        scheme + "HOST/APP/KEY");
        }
    } else if (parsed.protocol == "srt") {
        parsed.container = "mpegts";
        parsed.listener = listener;
        parsed.masked = scheme + maskedAuthority + maskedPath + (maskedQuery.empty() ? "" : "?" + maskedQuery);
        // The greedy first group runs to the last colon, so "[::1]:9000" splits into "[::1]" and
        // 9000. Five digits at most keep stoi in range; 70000 still matches and is refused by the
        // range check.
        static const std::regex hostAndPort(R"((.*):(\d{1,5}))");
        std::smatch match;
        const bool hasPort = std::regex_match(authority, match, hostAndPort) && std::stoi(match[2]) > 0 &&
                             std::stoi(match[2]) < 65536;
        if (!hasPort || (match[1].length() == 0 && !listener)) {
            throw std::invalid_argument(parsed.masked + ": an SRT URL names a host and a port: srt://HOST:PORT" +
                                        " (srt://:PORT?mode=listener to wait for the receiver)");
        }
    } else {
        // What follows the scheme is not shown: it may hold anything.
        throw std::invalid_argument(scheme + "...: streams go over srt:// (MPEG-TS) and rtmp:// or rtmps:// (FLV), not " +
                                    parsed.protocol);
    }
    return parsed;
}

}  // namespace Quolin::Proc
