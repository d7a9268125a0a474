#pragma once
// Finding a known stretch of sound in a recording: exactly, where the path to
// the recording keeps every bit, or by correlation where a sound server has
// resampled it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/core/core_types.h"

namespace ml::test {

// Frames as the stream writes them: x · 32768, ties to even, clamped.
std::vector<int16_t> convertLikeTheStream(const std::vector<StereoFrame>& frames);

// The first frame index in `haystack` (interleaved stereo) from which
// `needle` (interleaved stereo) follows exactly, or -1.
int64_t findExact(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, size_t fromFrame = 0);

// Frames from haystack[at] on that equal reference[from] on, before the first
// difference.
size_t matchingRun(const std::vector<int16_t>& haystack, size_t at, const std::vector<int16_t>& reference,
                   size_t from = 0);

// For a failure message: what the recording holds where it stopped
// following the reference (`run` frames after haystack[at] = reference[from]):
// a gap or a repeat of so many frames, or sound not from the reference.
std::string describeDeparture(const std::vector<int16_t>& haystack, size_t at, const std::vector<int16_t>& reference,
                              size_t from, size_t run);

struct Match {
    int64_t frame = -1;  // recording frame where the snippet starts
    double score = 0.0;  // normalised correlation, 1 for a perfect match
};

// Looks for `frames` reference frames from `start` (left channel, recorded
// at 44100 Hz) in the left channel of a recording made at `rate`, between
// recording frames `from` and `to`.
Match locateResampled(const std::vector<int16_t>& recording, int rate, const std::vector<int16_t>& reference,
                      size_t start, size_t frames, int64_t from, int64_t to);

// Last frame index of `samples` (interleaved) with a sample beyond ±`level`,
// or -1; and the first.
int64_t lastLoudFrame(const std::vector<int16_t>& samples, int level);
int64_t firstLoudFrame(const std::vector<int16_t>& samples, int level);

// Frames at the start of `samples` (interleaved stereo) that are silent.
size_t leadingSilentFrames(const std::vector<int16_t>& samples);

// Where the stream's first frame lies in what a device played: after the
// device's own silence (the ring's first lap, and whatever it played before
// playback started), counting the reference's own leading silence.
size_t streamStart(const std::vector<int16_t>& played, const std::vector<int16_t>& reference);

std::vector<int16_t> asSamples(const std::vector<char>& bytes);

}  // namespace ml::test
