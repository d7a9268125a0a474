// Test helper: how fast a recording made through a sound server ran against
// the song. Finds two stretches of the reference render (1 s and 4 s into the
// song) in the recording and compares how far apart they landed with their
// distance in the song.
//
//   recording_speed RECORDING.raw RATE REFERENCE.wav
//
// RECORDING is raw 16-bit stereo at RATE; REFERENCE the song's export at
// 44100 Hz. Exits 0 when the speed is right within 0.5 %.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "signal_match.h"

namespace {

std::vector<char> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: recording_speed RECORDING.raw RATE REFERENCE.wav\n");
        return 2;
    }
    const std::vector<int16_t> recording = ml::test::asSamples(readAll(argv[1]));
    const int rate = std::atoi(argv[2]);
    std::vector<char> wave = readAll(argv[3]);
    if (wave.size() <= 44 || rate <= 0) {
        std::fprintf(stderr, "recording_speed: no reference or no rate\n");
        return 2;
    }
    wave.erase(wave.begin(), wave.begin() + 44);
    const std::vector<int16_t> reference = ml::test::asSamples(wave);

    constexpr size_t kSnippet = 2048;  // frames, about 46 ms
    constexpr double kFirst = 1.0, kSecond = 4.0;  // seconds into the song
    const auto at = [](double seconds) { return static_cast<size_t>(seconds * 44100.0); };
    const ml::test::Match first =
        ml::test::locateResampled(recording, rate, reference, at(kFirst), kSnippet, 0, INT64_MAX);
    const int64_t expected = first.frame + static_cast<int64_t>((kSecond - kFirst) * rate);
    const int64_t slack = rate / 20;  // 5 % either way
    const ml::test::Match second = ml::test::locateResampled(recording, rate, reference, at(kSecond), kSnippet,
                                                             expected - slack, expected + slack);
    if (first.frame < 0 || second.frame < 0 || first.score < 0.9 || second.score < 0.9) {
        std::printf("recording_speed: the song was not found in the recording (scores %.3f, %.3f)\n", first.score,
                    second.score);
        return 1;
    }
    const double speed = static_cast<double>(second.frame - first.frame) / ((kSecond - kFirst) * rate);
    std::printf("recording_speed: %.4f of the song's speed (matches %.3f, %.3f)\n", speed, first.score, second.score);
    return std::fabs(speed - 1.0) <= 0.005 ? 0 : 1;
}
