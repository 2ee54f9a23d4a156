#pragma once
// The sound of a recorded file, decoded, and how alike two such sounds are: for tests that
// check that two outputs of one capture hold the same tone.
//
//   EXPECT_GT(BestMatch(DecodedSound(file), DecodedSound(stream), 48000 / 20), 0.99);

#include <string>
#include <vector>

namespace Quolin::Test {

// The file's sound decoded to 48 kHz stereo floats, interleaved, with what the container says
// of the codec's delay taken off (MP3's priming, AAC's in Matroska).
std::vector<float> DecodedSound(const std::string& path);

// How alike two sounds are where they match best, from -1 to 1: the normalised correlation of
// a stretch of a from half a second on with b, moved by up to maxLag samples either way (what
// a codec's delay may shift it by).
double BestMatch(const std::vector<float>& a, const std::vector<float>& b, int maxLag);

}  // namespace Quolin::Test
