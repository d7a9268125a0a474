#pragma once
// Types and sizes shared by the song player, the synthesizer and the speech
// channel. Standard library only.

#include <cstdint>

namespace ml {

constexpr int32_t kVoiceCount = 64;     // voice slots shared by all channels
constexpr int32_t kChannelCount = 16;   // channels of the song and the engine
constexpr int32_t kMaxBlockLength = 280;  // work buffers hold this many samples
constexpr int32_t kSpeechChannel = 15;  // the channel the speech synthesizer shapes
constexpr int32_t kSpeechTextCount = 256;  // entries of a SpeechTextTable

// One output frame; blocks are interleaved. Full scale is 1.0.
struct StereoFrame {
    float left;
    float right;
};
static_assert(sizeof(StereoFrame) == 8);

// Fills `frames` StereoFrames at `buffer`. Called by the audio stream's mixing
// thread with the stream's lock held.
using RenderCallback = void (*)(void* context, StereoFrame* buffer, uint32_t frames);

// The player's table of speech texts: zero-terminated phoneme strings, or
// null for entries the song does not provide.
struct SpeechTextTable {
    const char* texts[kSpeechTextCount];
};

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
