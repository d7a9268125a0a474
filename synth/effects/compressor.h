#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Feed-forward compressor with a look-ahead delay. A peak or RMS detector on
// the mid signal or on each side gives one level per side and frame,
// relative to the threshold; the gain follows the undelayed level with
// separate attack and release and is applied to the delayed signal.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

constexpr int32_t kCompressorParamCount = 9;  // mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, outputGain
constexpr int32_t kLookaheadRingLength = 5700;  // frames; lookahead parameters up to 129 fit
constexpr int32_t kRmsWindowLength = 8192;      // frames of the RMS window
static_assert((kRmsWindowLength & (kRmsWindowLength - 1)) == 0);

// modeBits
constexpr int32_t kCompressorRms = 1;          // else peak
constexpr int32_t kCompressorIndependent = 2;  // else one detector on (L + R)/2
constexpr int32_t kCompressorOff = 4;

constexpr float kCompressorPeakDecay = 0.9998f;  // the peak envelope's fall per frame

struct Compressor {
    int32_t modeBits;         // kCompressorRms | kCompressorIndependent | kCompressorOff
    int32_t lastModeBits;     // modeBits of the previous set; a change resets the detector
    float invThreshold;       // 1 / threshold
    float ratio;              // compression amount, 0..1
    float outGain;            // gain applied to the delayed signal
    float attackCoef;         // smoothing while the gain falls
    float releaseCoef;        // smoothing while the gain rises or holds
    int32_t lookaheadLength;  // L, frames; the ring in use holds L + 1 frames
    int32_t delayPos;         // current slot of delayRing
    float gainLeft;           // smoothed gain
    float gainRight;
    float envLeft;            // peak envelope; the mono detector uses the left one
    float envRight;
    int32_t rmsPos;           // current slot of the RMS window, 0..8191
    float sumLeft;            // running sum of squares; the mono detector uses the left one
    float sumRight;
    StereoFrame delayRing[kLookaheadRingLength];  // input / threshold
    // Squares of the last kRmsWindowLength frames as (left, right) pairs;
    // the mono detector uses the first kRmsWindowLength floats as one window.
    float rmsWindow[2 * kRmsWindowLength];

    // Only marks the unit as peak/independent; everything else keeps the
    // zeros the owner created it with.
    void init() noexcept;
    // Nine parameters in parameter units (see kCompressorParamCount).
    void set(const float* params) noexcept;
    // Processes `frames` frames in place (at most kMaxBlockLength). `levels`
    // is scratch for one level pair per frame; its contents are meaningful
    // only within this call, so every compressor may share one buffer.
    void render(StereoFrame* buffer, int32_t frames, StereoFrame* levels) noexcept;

    // render() in its parts, for compressors that run side by side (unit
    // lanes): while on, the detector fills `levels` from the block, and the
    // look-ahead ring takes the block (divided by the threshold) and gives
    // the delayed frames into `delayed` (which may be `block`); the gain pass
    // then scales them.
    bool isOn() const noexcept { return (modeBits & kCompressorOff) == 0; }
    void detect(const StereoFrame* buffer, int32_t frames, StereoFrame* levels) noexcept;
    void passThroughLookahead(const StereoFrame* block, StereoFrame* delayed, int32_t frames) noexcept;
};
static_assert(std::is_trivial_v<Compressor>);

}  // namespace ml
