#pragma once
// The channel strips' bass boosts and compressors, stereo jobs two lanes
// each (bass_boost.cpp's and compressor.cpp's steps).

#include "synth/core/synth_math.h"
#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/lanes/lane_vector.h"

namespace ml::LANE_NAMESPACE {

namespace {

// The bass boosts' biquads, W vectors at once: the feedback through y[n-1]
// is four dependent operations per sample, which one vector alone would
// spend waiting.
template <int W>
void bassBoostWide(const BassBoostLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[2 * kMaxBlockLength];
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = 0.0f;
    StereoSides<W> sides;
    sides.bind(jobCount, [jobs](int32_t j) noexcept { return jobs[j].frames; }, scratch);
    LaneFloat b0[W] = {}, b1[W] = {}, b2[W] = {}, a1[W] = {}, a2[W] = {};
    LaneFloat x1[W] = {}, x2[W] = {}, y1[W] = {}, y2[W] = {};
    for (int32_t j = 0; j < jobCount; ++j) {
        const BassBoost& boost = *jobs[j].boost;
        const auto [w, l] = stereoLaneOf(j);
        for (int32_t side = 0; side < 2; ++side) {
            b0[w][l + side] = boost.b0;
            b1[w][l + side] = boost.b1;
            b2[w][l + side] = boost.b2;
            a1[w][l + side] = boost.a1;
            a2[w][l + side] = boost.a2;
            x1[w][l + side] = boost.x1[side];
            x2[w][l + side] = boost.x2[side];
            y1[w][l + side] = boost.y1[side];
            y2[w][l + side] = boost.y2[side];
        }
    }
    const LaneFloat guard = splat(kDenormalGuard);
    forEachStereoFrame<W>(sides, sides, count, [&](int w, LaneFloat x) noexcept {
        // The guard stays in the signal and in the state, as in the plain unit.
        const LaneFloat u = x + guard;
        const LaneFloat y = u * b0[w] + ((x1[w] * b1[w] - y1[w] * a1[w]) + (x2[w] * b2[w] - y2[w] * a2[w]));
        x2[w] = x1[w];
        x1[w] = u;
        y2[w] = y1[w];
        y1[w] = y;
        return y;
    });
    for (int32_t j = 0; j < jobCount; ++j) {
        BassBoost& boost = *jobs[j].boost;
        const auto [w, l] = stereoLaneOf(j);
        for (int32_t side = 0; side < 2; ++side) {
            boost.x1[side] = x1[w][l + side];
            boost.x2[side] = x2[w][l + side];
            boost.y1[side] = y1[w][l + side];
            boost.y2[side] = y2[w][l + side];
        }
    }
}

void bassBoost(const BassBoostLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    forWidth<4>(jobCount, kStereoJobsPerVector, [&]<int W>() noexcept { bassBoostWide<W>(jobs, jobCount, count); });
}

// The compressors, W vectors at once. A peak detector runs in the same
// loop as its gain computer, so that the envelope's recursion and the gain's
// overlap: a job in a peak mode brings the block in `frames` and the delayed
// frames in `levels`, the others the delayed frames and their detector's
// levels. A detector of the mid signal takes (left + right) × 0.5 in both of
// its lanes, which then follow the same envelope; the envelope takes the
// rectified input only when its bit pattern is above the decayed envelope's,
// as the plain detector compares them. Each lane's gain follows its own
// target through the attack or the release coefficient; the target's
// division is taken in every lane and kept where the level is at or above
// the threshold, as the plain pass divides only there.
template <int W>
void compressorWide(const CompressorLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[2 * kMaxBlockLength];
    alignas(32) float silentLevels[2 * kMaxBlockLength];
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = silentLevels[i] = 0.0f;
    StereoSides<W> frames, levels;
    frames.bind(jobCount, [jobs](int32_t j) noexcept { return jobs[j].frames; }, scratch);
    levels.bind(jobCount, [jobs](int32_t j) noexcept { return jobs[j].levels; }, silentLevels);
    LaneFloat ratio[W] = {}, attack[W] = {}, release[W] = {}, outGain[W] = {}, gain[W] = {};
    LaneFloat invT[W] = {}, env[W] = {};
    LaneInt peak[W] = {}, mono[W] = {};
    for (int32_t j = 0; j < jobCount; ++j) {
        const Compressor& c = *jobs[j].compressor;
        const auto [w, l] = stereoLaneOf(j);
        const bool isPeak = (c.modeBits & kCompressorRms) == 0;
        const bool isMono = (c.modeBits & kCompressorIndependent) == 0;
        for (int32_t side = 0; side < 2; ++side) {
            ratio[w][l + side] = c.ratio;
            attack[w][l + side] = c.attackCoef;
            release[w][l + side] = c.releaseCoef;
            outGain[w][l + side] = c.outGain;
            invT[w][l + side] = c.invThreshold;
            peak[w][l + side] = isPeak ? -1 : 0;
            mono[w][l + side] = isMono ? -1 : 0;
        }
        gain[w][l] = c.gainLeft;
        gain[w][l + 1] = c.gainRight;
        env[w][l] = c.envLeft;
        env[w][l + 1] = isMono ? c.envLeft : c.envRight;
    }
    const LaneFloat one = splat(1.0f);
    const LaneFloat decay = splat(kCompressorPeakDecay);
    const LaneFloat guard = splat(kDenormalGuard);
    const auto step = [&](int w, LaneFloat a, LaneFloat b) noexcept {
        const LaneFloat left = __builtin_shufflevector(a, a, 0, 0, 2, 2, 4, 4, 6, 6);
        const LaneFloat right = __builtin_shufflevector(a, a, 1, 1, 3, 3, 5, 5, 7, 7);
        const LaneFloat mid = (left + right) * 0.5f;
        const LaneUint magnitude = reinterpret_cast<LaneUint>(mono[w] ? mid : a) & 0x7FFFFFFFu;
        const LaneFloat decayed = (env[w] * decay) + guard;
        env[w] = magnitude > reinterpret_cast<LaneUint>(decayed) ? reinterpret_cast<LaneFloat>(magnitude) : decayed;
        const LaneFloat level = peak[w] ? env[w] * invT[w] : b;
        const LaneFloat delayed = peak[w] ? b : a;
        const LaneFloat target = level < one ? one : one / (one + (level - one) * ratio[w]);
        const LaneFloat coef = target < gain[w] ? attack[w] : release[w];
        gain[w] = gain[w] + coef * (target - gain[w]);
        return (delayed * outGain[w]) * gain[w];
    };
    forEachStereoFrameOf<W, true>(frames, levels, frames, count, step);
    for (int32_t j = 0; j < jobCount; ++j) {
        Compressor& c = *jobs[j].compressor;
        const auto [w, l] = stereoLaneOf(j);
        c.gainLeft = gain[w][l];
        c.gainRight = gain[w][l + 1];
        if ((c.modeBits & kCompressorRms) != 0) continue;
        c.envLeft = env[w][l];
        if ((c.modeBits & kCompressorIndependent) != 0) c.envRight = env[w][l + 1];
    }
}

void compressor(const CompressorLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    forWidth<4>(jobCount, kStereoJobsPerVector, [&]<int W>() noexcept { compressorWide<W>(jobs, jobCount, count); });
}

}  // namespace

}  // namespace ml::LANE_NAMESPACE
