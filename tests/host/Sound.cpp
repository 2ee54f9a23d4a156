/*
 * Has ffmpeg decode a file's sound to raw floats on stdout, and scores two such sounds by sliding
 * one along the other.
 */
#include "tests/host/Sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/backend/support/Processes.h"

namespace Quolin::Test {

namespace {

constexpr int RATE = 48000;

}  // namespace

std::vector<float> DecodedSound(const std::string& path)
{
    const ProcessResult decoded = RunProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
    std::vector<float> samples(decoded.out.size() / sizeof(float));
    std::memcpy(samples.data(), decoded.out.data(), samples.size() * sizeof(float));
    return samples;
}

double BestMatch(const std::vector<float>& a, const std::vector<float>& b, int maxLag)
{
    // Starting 24000 frames in leaves room for negative lags: maxLag must not exceed that, or b is
    // read before its start.
    const size_t begin = RATE / 2, length = RATE / 5;  // frames
    // Too short to compare: -2 lies below any correlation, so it can't pass for a match.
    if (a.size() < 2 * (begin + length) || b.size() < 2 * (begin + length + static_cast<size_t>(maxLag))) return -2;
    double best = -1;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 2 * begin; i < 2 * (begin + length); ++i) {
            // A lag counts frames, so it moves two interleaved samples and left stays against
            // left.
            const double x = a[i], y = b[static_cast<size_t>(static_cast<long long>(i) + 2 * lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

}  // namespace Quolin::Test
