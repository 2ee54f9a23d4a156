/*
 * Decodes one audio track to floats at a chosen rate and measures the result. DecodedSound asks
 * ffprobe for the channel count first, because the raw samples that ffmpeg writes carry no header,
 * and then averages the channels into one. ToneAmplitude must be given the rate the samples were
 * decoded at, and LagOf counts in samples of that rate.
 */
#include "tests/support/SoundAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/FFmpegTools.h"

namespace Quolin::Test {

std::vector<float> DecodedSound(const std::string& file, int track, int rate)
{
    // From 0 adds no -ss and a negative length adds no -t, so the whole track is decoded.
    return DecodedSound(file, track, rate, 0, -1);
}

std::vector<float> DecodedSound(const std::string& file, int track, int rate, double from, double seconds)
{
    const std::string channelsText =
        RunCommand("ffprobe -v error -select_streams a:" + std::to_string(track) +
                   " -show_entries stream=channels -of default=nw=1:nk=1 " + Quote(file));
    const int channels = std::atoi(channelsText.c_str());
    if (channels < 1) throw std::runtime_error("No audio track " + std::to_string(track) + " in " + file);
    std::ostringstream command;
    command << "ffmpeg -nostdin -v error -i " << Quote(file) << " -map 0:a:" << track;
    if (from > 0) command << " -ss " << from;
    if (seconds >= 0) command << " -t " << seconds;
    command << " -af aresample=" << rate << " -f f32le - 2>/dev/null";
    const std::string bytes = RunCommand(command.str());
    if (bytes.empty()) throw std::runtime_error("No sound decoded from track " + std::to_string(track) + " of " + file);
    // Integer division drops an incomplete last frame, and the copy below takes only whole frames.
    const size_t frames = bytes.size() / sizeof(float) / static_cast<size_t>(channels);
    std::vector<float> interleaved(frames * static_cast<size_t>(channels));
    std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * sizeof(float));
    std::vector<float> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

double ToneAmplitude(const std::vector<float>& samples, int rate, double frequency)
{
    if (samples.empty()) return 0;
    const double step = 2 * M_PI * frequency / rate;
    std::complex<double> sum = 0;
    double weights = 0;
    const size_t count = samples.size();
    for (size_t i = 0; i < count; ++i) {
        // The window falls to zero at the ends, so a tone that does not fit a whole number of
        // periods leaks less into other frequencies.
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(count));
        sum += static_cast<double>(samples[i]) * window * std::polar(1.0, -step * static_cast<double>(i));
        weights += window;
    }
    // A real sine splits evenly between the positive and negative frequency, so the sum holds half
    // its amplitude times the weights: for 0.25 it is 0.125 * weights, and doubling restores 0.25.
    return 2 * std::abs(sum) / weights;
}

long LagOf(const std::vector<float>& early, const std::vector<float>& late, long maxLag)
{
    const long count = static_cast<long>(std::min(early.size(), late.size()));
    long best = 0;
    // Below -1, the lowest possible correlation, so that the first lag tried is taken. The
    // comparison is strict, so of equal scores the lowest lag stays.
    double bestScore = -2;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double product = 0, earlyEnergy = 0, lateEnergy = 0;
        // A negative lag starts further in to keep i + lag from going below 0: lag -3 first pairs
        // early[3] with late[0].
        for (long i = std::max(0L, -lag); i < count && i + lag < count; ++i) {
            const double a = early[static_cast<size_t>(i)];
            const double b = late[static_cast<size_t>(i + lag)];
            product += a * b;
            earlyEnergy += a * a;
            lateEnergy += b * b;
        }
        // Dividing by the energy of the overlap alone keeps scores comparable between lags,
        // although a larger lag compares fewer samples. A silent overlap scores 0 instead of
        // dividing by zero.
        const double score = earlyEnergy > 0 && lateEnergy > 0 ? product / std::sqrt(earlyEnergy * lateEnergy) : 0;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace Quolin::Test
