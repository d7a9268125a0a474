#pragma once
// The sample type, the work-buffer size and the sample-rate tables that every
// sound unit, effect and the speech synthesizer are built on, and the render
// callback through which the sound stream asks for samples. Standard library
// only.

#include <cstdint>
#include <cstring>

namespace ml {

constexpr int32_t kMaxBlockLength = 280;  // work buffers hold this many samples

// One output frame; blocks are interleaved. Full scale is 1.0.
struct StereoFrame {
    float left;
    float right;
};
static_assert(sizeof(StereoFrame) == 8);

// count frames or samples of silence.
inline void clearFrames(StereoFrame* frames, int32_t count) noexcept {
    std::memset(static_cast<void*>(frames), 0, sizeof(StereoFrame) * static_cast<size_t>(count));
}
inline void clearSamples(float* samples, int32_t count) noexcept {
    std::memset(samples, 0, sizeof(float) * static_cast<size_t>(count));
}

// Fills `frames` StereoFrames at `buffer`. Called by the audio stream's mixing
// thread with the stream's lock held.
using RenderCallback = void (*)(void* context, StereoFrame* buffer, uint32_t frames);

// Values derived from the sample rate, recomputed by every SynthEngine::init.
// Every unit's set() reads the table of the engine it belongs to.
struct SampleRateTables {
    float pitchScale;          // 261.6255798 × 2^31 / sr: oscillator increment per unit of pitch factor
    float rateScale;           // 44100 / sr
    float boostSin;            // sin(2π × 150 / sr)
    float boostCos;            // cos(2π × 150 / sr)
    int32_t blockLength;       // N, samples per control block (≤ kMaxBlockLength)
    float blockLengthInverse;  // 1 / N
    float dcCoefficient;       // 1 − 126 / sr

    // Computes every field in double precision and stores floats. Returns false,
    // leaving the table untouched, when N would exceed kMaxBlockLength or the
    // rate is not positive.
    bool compute(int32_t sampleRate) noexcept;
};

// Control-block length for a sample rate, or 0 when the rate is not usable.
int32_t blockLengthFor(int32_t sampleRate) noexcept;

}  // namespace ml
