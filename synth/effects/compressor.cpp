#include "synth/effects/compressor.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr float kPeakDecay = kCompressorPeakDecay;
constexpr float kRmsScale = 0.011048543f;  // 1 / sqrt(kRmsWindowLength): the RMS of a full window
constexpr float kLookaheadUnit = 44.1f;    // samples per lookahead step, at every rate
constexpr uint32_t kRmsMask = static_cast<uint32_t>(kRmsWindowLength - 1);

// Both operands are non-negative, so comparing bit patterns orders them; a
// rising input wins only when it is strictly above the decayed envelope.
inline float peakMax(float magnitude, float decayed) noexcept {
    return std::bit_cast<uint32_t>(magnitude) > std::bit_cast<uint32_t>(decayed) ? magnitude : decayed;
}

// Rounding can leave a running sum of squares slightly below zero after a
// loud passage; its square root would be NaN and the gain would stay NaN.
inline float rmsLevel(float sum, float invThreshold) noexcept {
    return (std::sqrt(sum < 0.0f ? 0.0f : sum) * kRmsScale) * invThreshold;
}

void detectPeakMono(Compressor& c, const StereoFrame* in, int32_t frames, StereoFrame* levels) noexcept {
    const float invT = c.invThreshold;
    float env = c.envLeft;
    for (int32_t i = 0; i < frames; ++i) {
        const float m = (in[i].left + in[i].right) * 0.5f;
        env = peakMax(std::fabs(m), (env * kPeakDecay) + kDenormalGuard);
        const float level = env * invT;
        levels[i] = {level, level};
    }
    c.envLeft = env;
}

void detectRmsMono(Compressor& c, const StereoFrame* in, int32_t frames, StereoFrame* levels) noexcept {
    const float invT = c.invThreshold;
    float* const window = c.rmsWindow;  // one window of kRmsWindowLength values
    float sum = c.sumLeft;
    uint32_t pos = static_cast<uint32_t>(c.rmsPos);
    for (int32_t i = 0; i < frames; ++i) {
        const float m = ((in[i].left + in[i].right) * 0.5f) + kDenormalGuard;
        const float s = m * m;
        sum = (sum - window[pos]) + s;
        window[pos] = s;
        const float level = rmsLevel(sum, invT);
        levels[i] = {level, level};
        pos = (pos + 1u) & kRmsMask;
    }
    c.sumLeft = sum;
    c.rmsPos = static_cast<int32_t>(pos);
}

void detectPeakIndependent(Compressor& c, const StereoFrame* in, int32_t frames, StereoFrame* levels) noexcept {
    const float invT = c.invThreshold;
    float envL = c.envLeft;
    float envR = c.envRight;
    for (int32_t i = 0; i < frames; ++i) {
        envL = peakMax(std::fabs(in[i].left), (envL * kPeakDecay) + kDenormalGuard);
        envR = peakMax(std::fabs(in[i].right), (envR * kPeakDecay) + kDenormalGuard);
        levels[i] = {envL * invT, envR * invT};
    }
    c.envLeft = envL;
    c.envRight = envR;
}

void detectRmsIndependent(Compressor& c, const StereoFrame* in, int32_t frames, StereoFrame* levels) noexcept {
    const float invT = c.invThreshold;
    float* const window = c.rmsWindow;  // (left, right) pairs
    float sumL = c.sumLeft;
    float sumR = c.sumRight;
    uint32_t pos = static_cast<uint32_t>(c.rmsPos);
    for (int32_t i = 0; i < frames; ++i) {
        // The offset goes into the sums themselves and is never windowed
        // back out, so this detector's floor creeps up over a long run.
        const float xL = in[i].left;
        const float xR = in[i].right;
        sumL = ((sumL - window[2u * pos]) + kDenormalGuard) + (xL * xL);
        window[2u * pos] = xL * xL;
        sumR = ((sumR - window[2u * pos + 1u]) + kDenormalGuard) + (xR * xR);
        window[2u * pos + 1u] = xR * xR;
        levels[i] = {rmsLevel(sumL, invT), rmsLevel(sumR, invT)};
        pos = (pos + 1u) & kRmsMask;
    }
    c.sumLeft = sumL;
    c.sumRight = sumR;
    c.rmsPos = static_cast<int32_t>(pos);
}

// Both sides over the whole block, in one loop so that their gain
// recursions (and the division in each) overlap. The level is taken now while
// the sample leaves the ring lookaheadLength + 1 frames later, so the gain
// reacts before the sound that caused it is heard.
void gainPass(Compressor& c, StereoFrame* buffer, int32_t frames, const StereoFrame* levels) noexcept {
    StereoFrame* const ring = c.delayRing;
    const int32_t length = c.lookaheadLength;
    const float invT = c.invThreshold;
    const float ratio = c.ratio;
    const float attack = c.attackCoef;
    const float release = c.releaseCoef;
    const float outGain = c.outGain;
    float gainL = c.gainLeft;
    float gainR = c.gainRight;
    int32_t pos = c.delayPos;
    for (int32_t i = 0; i < frames; ++i) {
        // The delayed frame out, this frame's scaled input in.
        const float dL = ring[pos].left;
        const float dR = ring[pos].right;
        ring[pos].left = buffer[i].left * invT;
        ring[pos].right = buffer[i].right * invT;
        // The ring holds lookaheadLength + 1 frames.
        pos = pos + 1 > length ? 0 : pos + 1;
        // The gain computer's one division has a per-sample divisor, so
        // it cannot be taken out of the loop without changing the result.
        const float levelL = levels[i].left;
        const float levelR = levels[i].right;
        const float targetL = levelL < 1.0f ? 1.0f : 1.0f / (1.0f + (levelL - 1.0f) * ratio);
        const float targetR = levelR < 1.0f ? 1.0f : 1.0f / (1.0f + (levelR - 1.0f) * ratio);
        // Attack while the gain falls, release while it rises.
        const float coefL = targetL < gainL ? attack : release;
        const float coefR = targetR < gainR ? attack : release;
        gainL = gainL + coefL * (targetL - gainL);
        gainR = gainR + coefR * (targetR - gainR);
        buffer[i].left = (dL * outGain) * gainL;
        buffer[i].right = (dR * outGain) * gainR;
    }
    c.gainLeft = gainL;
    c.gainRight = gainR;
    c.delayPos = pos;
}

}  // namespace

void Compressor::init() noexcept {
    modeBits = (modeBits & ~0xFF) | kCompressorIndependent;
}

void Compressor::set(const float* params) noexcept {
    const int32_t mode = roundToInt(params[0]);
    const int32_t stereo = roundToInt(params[1]);
    // mode 0 → off (5 or 7), 1 → peak (0 or 2), 2 → RMS (1 or 3).
    modeBits = ((mode - 1) & 5) + 2 * stereo;
    if (modeBits != lastModeBits) {
        lastModeBits = modeBits;
        envLeft = 0.0f;
        envRight = 0.0f;
        sumLeft = 0.0f;
        sumRight = 0.0f;
        std::memset(rmsWindow, 0, sizeof(rmsWindow));
        gainLeft = 1.0f;
        gainRight = 1.0f;
    }
    // Counted in samples at 44.1 per step whatever the rate. The global
    // compressor reads raw bytes, and above 129 steps the ring would be too
    // short: hold the length to what the ring can delay.
    const long length = std::lrint(params[3] * kLookaheadUnit);
    lookaheadLength = static_cast<int32_t>(length < 0 ? 0 : (length > kLookaheadRingLength - 1 ? kLookaheadRingLength - 1 : length));

    const float threshold = 8.0f * pow2((10.0f * params[4]) / 128.0f - 10.0f);
    invThreshold = 1.0f / threshold;
    // Without autoGain the threshold scales the output back to the input's level.
    const float g = roundToInt(params[2]) != 0 ? 1.0f : threshold;
    outGain = g * pow2((params[8] - 64.0f) / 16.0f);
    ratio = params[5] / 128.0f;
    attackCoef = pow2((-12.0f * params[6]) / 128.0f);
    releaseCoef = pow2((-16.0f * params[7]) / 128.0f);
}

void Compressor::render(StereoFrame* buffer, int32_t frames, StereoFrame* levels) noexcept {
    if ((modeBits & kCompressorOff) != 0) return;  // off: frozen, buffer passes undelayed
    detect(buffer, frames, levels);
    gainPass(*this, buffer, frames, levels);
}

void Compressor::detect(const StereoFrame* buffer, int32_t frames, StereoFrame* levels) noexcept {
    switch (modeBits & (kCompressorRms | kCompressorIndependent)) {
        case 0: detectPeakMono(*this, buffer, frames, levels); break;
        case kCompressorRms: detectRmsMono(*this, buffer, frames, levels); break;
        case kCompressorIndependent: detectPeakIndependent(*this, buffer, frames, levels); break;
        default: detectRmsIndependent(*this, buffer, frames, levels); break;
    }
}

void Compressor::passThroughLookahead(const StereoFrame* block, StereoFrame* delayed, int32_t frames) noexcept {
    // The ring's slots in runs up to its last one (lookaheadLength), as the
    // gain pass steps through them. A slot beyond it, left from a longer
    // look-ahead, is used once before the ring starts over.
    const float invT = invThreshold;
    const int32_t length = lookaheadLength;
    int32_t pos = delayPos;
    int32_t i = 0;
    while (i < frames) {
        const int32_t run = pos <= length ? length + 1 - pos : 1;
        const int32_t take = run < frames - i ? run : frames - i;
        StereoFrame* const slot = delayRing + pos;
        for (int32_t k = 0; k < take; ++k) {
            const StereoFrame out = slot[k];
            slot[k].left = block[i + k].left * invT;
            slot[k].right = block[i + k].right * invT;
            delayed[i + k] = out;
        }
        i += take;
        pos = take == run ? 0 : pos + take;
    }
    delayPos = pos;
}

}  // namespace ml
