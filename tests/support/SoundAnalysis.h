#pragma once
// The sound of a recorded file as numbers: its samples decoded with FFmpeg's tool, the level of
// a tone in them, and how far one sound lags another.
//
//   const std::vector<float> mono = DecodedSound(file, 0, 48000);     // the first audio track
//   EXPECT_NEAR(ToneAmplitude(mono, 48000, 440), 0.25, 0.02);         // a -12 dBFS sine
//   EXPECT_LE(std::abs(LagOf(left, right, 480)), 48);                  // within a millisecond

#include <string>
#include <vector>

namespace Quolin::Test {

// The samples of the file's audio track track (0: the first), decoded, resampled to rate and
// mixed down to one channel as the mean of its channels (so that a tone in both channels keeps
// its amplitude). Throws std::runtime_error when ffmpeg gives nothing.
std::vector<float> DecodedSound(const std::string& file, int track, int rate);
// The same from second from on, for seconds (negative: to the end).
std::vector<float> DecodedSound(const std::string& file, int track, int rate, double from, double seconds);
// The amplitude of the sine at frequency in samples (Hann window): 0.5 for a sine that peaks at
// half of full scale, near 0 for one that is not there.
double ToneAmplitude(const std::vector<float>& samples, int rate, double frequency);
// By how many samples late lags early, the lag with the highest normalised cross-correlation
// within maxLag either way; late and early should hold the same sound.
long LagOf(const std::vector<float>& early, const std::vector<float>& late, long maxLag);

}  // namespace Quolin::Test
