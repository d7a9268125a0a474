#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The speech channel: a text reader that walks through a phoneme text one
// control block at a time, and a formant generator that shapes the speech
// channel's own voice audio (its channel mix) with seven parallel resonators
// set from the reader's targets. The record lives inside the engine instance
// and is zero-filled with it; setSampleRate and init run at engine init.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

constexpr int32_t kSpeechTextSlots = 64;     // texts the speech channel keeps
constexpr int32_t kSelectableTexts = 63;     // controller 4 values 0..62 pick a text, 63 and up set the speed
constexpr int32_t kSpeechResonatorCount = 7;  // 0 nasal, 1..3 formants, 4..6 fixed
constexpr int32_t kCoefficientCount = 25;     // 7 × (a, b, c) + 4 levels
constexpr int32_t kMaxMultiplier = 999999;    // longer digit runs saturate here
constexpr int32_t kDefaultBlocksPerStep = 3;

// y[n] = a·x[n] + b·y[n-1] + c·y[n-2]
struct ResonatorCoefs {
    float a;
    float b;
    float c;
};

// Output history of one resonator. Each resonator is bound to its
// coefficients by position (resonator k to current.resonators[k], the output
// resonator to outputCoefs), so a copy of the record renders like the original.
struct ResonatorState {
    float y1;
    float y2;
};

struct CoefficientSet {
    ResonatorCoefs resonators[kSpeechResonatorCount];
    float voiceLevel;       // gain on the voices' audio
    float aspirationLevel;  // noise mixed into the excitation
    float fricationLevel;   // noise fed to resonators 2..6
    float bypassLevel;      // upper input past the resonators
};
static_assert(sizeof(CoefficientSet) == kCoefficientCount * sizeof(float));

// 2^((v - 70) / 6): 70 is 1.0, every 6 units double or halve.
float level(float v) noexcept;

// Two-pole resonator at frequency (Hz) with bandwidth (Hz) and gain at 0 Hz.
// twoPiOverRate = 2π / sampleRate, minusPiOverRate = -π / sampleRate.
ResonatorCoefs makeResonator(float frequency, float bandwidth, float gain, float twoPiOverRate,
                             float minusPiOverRate) noexcept;

inline float resonate(const ResonatorCoefs& k, ResonatorState& s, float x) noexcept {
    const float y = (k.c * s.y2 + k.b * s.y1) + k.a * x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

struct SpeechSynth {
    CoefficientSet current;  // coefficients in use at the current sample
    CoefficientSet target;   // reached at the end of the current control block
    ResonatorState resonators[kSpeechResonatorCount];
    float prevExcitation;  // excitation of the previous sample
    const char* texts[kSpeechTextSlots];  // not owned; null = absent text
    float formantScale;   // factor on every resonator frequency, 1.0 after init
    int32_t blocksPerStep;  // control blocks per reader step, 1..64
    uint32_t noiseSeed;
    float noiseState;  // noise low-pass state
    int32_t blocksLeft;  // control blocks left in the current step
    int32_t segment;     // slot 0..3 of the entry being played; 4 or more: read a token next
    int32_t stepsLeft;   // steps left in the segment after the current one
    int32_t phoneme;     // entry 0..51
    int32_t multiplier;  // duration multiplier, 1..kMaxMultiplier
    float invTotal;      // 1 / (segment steps × blocksPerStep)
    const char* textStart;  // the reader wraps back here
    const char* textPos;    // next character to read; null leaves the reader idle
    int32_t prevFrame;   // speech frame the segment glides from
    int32_t curFrame;    // speech frame of the segment
    int32_t waitNoteOn;   // nonzero: paused until the next note-on
    int32_t waitNoteOff;  // nonzero: paused until the next note-off
    float hp1;  // output high-pass states
    float hp2;
    ResonatorState outputResonator;
    // Sample-rate constants, per instance.
    int32_t sampleRate;
    float twoPiOverRate;    // 2π / sampleRate
    float minusPiOverRate;  // -π / sampleRate
    ResonatorCoefs outputCoefs;

    // Engine init, before init. rate > 0.
    void setSampleRate(int32_t rate) noexcept;
    // Engine init, after setSampleRate. Decodes the phoneme data on first use.
    void init() noexcept;
    // Silences both coefficient sets and makes the reader read a token once the
    // running segment has run out. Counters, pauses, text, noise and filter
    // histories carry on.
    void reset() noexcept;
    // Takes the first 64 entries of a text table and selects text 0 from its
    // start; a null text 0 leaves the reader idle.
    void setTexts(const char* const* table) noexcept;
    void noteOn() noexcept { waitNoteOn = 0; }
    void noteOff() noexcept { waitNoteOff = 0; }
    // Controllers of the speech channel: 4 selects a text (0..62) or the speed
    // (63..127), 5 the formant shift; others are ignored.
    void control(int32_t number, uint32_t value) noexcept;

    // Once per control block, before the block is rendered.
    void advanceBlock() noexcept;
    // Coefficients for the point t between frame a (t = 0) and frame b (t = 1).
    void interpolateFrames(int32_t frameA, int32_t frameB, float t, CoefficientSet& dest) const noexcept;
    // Shapes `frames` frames of the speech channel's mix in place; the left
    // samples are the excitation, both sides receive the result. frames ≤ 280.
    void render(StereoFrame* buffer, int32_t frames) noexcept;
    float noise() noexcept;

private:
    bool readToken() noexcept;
};
static_assert(std::is_trivial_v<SpeechSynth>);

}  // namespace ml
