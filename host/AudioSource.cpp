/*
 * Turns one --audio argument into a device, a gain and an offset. ParseAudioSource strips options
 * from the end of the text, one per pass, and what remains becomes the device. The helpers check
 * the number and its unit suffix, and bad input leaves as a UsageError that quotes the whole
 * argument.
 */
#include "host/AudioSource.h"

#include <cmath>
#include <cstdlib>
#include <regex>

#include "host/Options.h"

namespace Quolin::Host {

namespace {

// A decimal number with an optional sign: strtod alone takes hexadecimal, exponents, "inf".
bool ParseNumber(const std::string& text, double& value)
{
    // The whole text must match, so an empty value or trailing letters fail; "5." and ".5" pass.
    static const std::regex number(R"([+-]?(\d{1,6}(\.\d*)?|\.\d+))");
    if (!std::regex_match(text, number)) return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Without(const std::string& text, const std::string& end)
{
    return EndsWith(text, end) ? text.substr(0, text.size() - end.size()) : text;
}

}  // namespace

AudioSource ParseAudioSource(const std::string& text)
{
    AudioSource source;
    std::string rest = text;
    bool gainSet = false, offsetSet = false;
    // The greedy first group makes this match the last option: "mic,gain=3,offset=80ms" yields
    // offset first, then gain, leaving "mic".
    static const std::regex option(R"(^(.*),(gain|offset)=([^,=]*)$)");
    for (std::smatch match; std::regex_match(rest, match, option);) {
        const std::string name = match[2], value = match[3];
        double number = 0;
        if (name == "gain") {
            if (gainSet) throw UsageError("--audio " + text + ": gain is given twice");
            const std::string digits = Without(Without(value, "dB"), "db");
            if (!ParseNumber(digits, number) || std::fabs(number) > AudioSource::MAX_GAIN_DB) {
                throw UsageError("--audio " + text + ": gain takes decibels from -40dB to 40dB (-6dB), not '" + value + "'");
            }
            source.gainDb = number;
            gainSet = true;
        } else {
            if (offsetSet) throw UsageError("--audio " + text + ": offset is given twice");
            // "80ms" also ends in "s", so it must be excluded here; a bare number counts as
            // milliseconds.
            const bool seconds = EndsWith(value, "s") && !EndsWith(value, "ms");
            const std::string digits = seconds ? Without(value, "s") : Without(value, "ms");
            // NAN sends malformed text to the same error as an out-of-range value; "-0.04s"
            // becomes -40000 us.
            const double us = ParseNumber(digits, number) ? number * (seconds ? 1e6 : 1e3) : NAN;
            if (!std::isfinite(us) || std::fabs(us) > static_cast<double>(AudioSource::MAX_OFFSET)) {
                throw UsageError("--audio " + text + ": offset takes milliseconds or seconds up to 10 s either way " +
                                 "(80ms, -0.04s), not '" + value + "'");
            }
            source.offset = std::llround(us);
            offsetSet = true;
        }
        rest = match[1];
    }
    if (rest.empty()) throw UsageError("--audio takes a device, default, desktop or none");
    // A comma alone may belong to the device name; with an "=" as well, the text after the last
    // comma is reported as an unknown option.
    if (rest.find('=') != std::string::npos && rest.find(',') != std::string::npos) {
        const std::string given = rest.substr(rest.rfind(',') + 1);
        throw UsageError("--audio " + text + ": unknown option '" + given + "' (gain=, offset=)");
    }
    source.device = rest;
    return source;
}

}  // namespace Quolin::Host
