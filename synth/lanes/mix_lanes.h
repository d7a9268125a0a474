#pragma once
// The voices panned into their channel's mix (Voice::addToMix, voice
// after voice in the order given).

#include "synth/core/synth_math.h"
#include "synth/lanes/lane_vector.h"

namespace ml::LANE_NAMESPACE {

namespace {

// Eight frames at a time, the mix loaded and stored once for a batch of
// voices: in between it is held as frames 0, 1, 4, 5 and 2, 3, 6, 7, the
// order in which an in-lane unpack pairs each of eight samples with itself.
// Every frame still sums its voices one after another in the jobs' order.
void panIntoMix(const PanLaneJob* jobs, int32_t jobCount, StereoFrame* mix, int32_t count) noexcept {
    constexpr int32_t kBatch = 2 * kLaneCount;
    const LaneFloat guard = splat(kDenormalGuard);
    float* const m = &mix[0].left;
    for (int32_t first = 0; first < jobCount; first += kBatch) {
        const PanLaneJob* batch = jobs + first;
        const int32_t n = jobCount - first < kBatch ? jobCount - first : kBatch;
        LaneFloat pan[kBatch];
        for (int32_t j = 0; j < n; ++j) {
            const float l = batch[j].left;
            const float r = batch[j].right;
            pan[j] = LaneFloat{l, r, l, r, l, r, l, r};
        }
        int32_t i = 0;
        for (; i + kLaneCount <= count; i += kLaneCount) {
            const LaneFloat m0 = loadEight(m + 2 * i);
            const LaneFloat m1 = loadEight(m + 2 * i + kLaneCount);
            LaneFloat outer = __builtin_shufflevector(m0, m1, 0, 1, 2, 3, 8, 9, 10, 11);
            LaneFloat inner = __builtin_shufflevector(m0, m1, 4, 5, 6, 7, 12, 13, 14, 15);
            for (int32_t j = 0; j < n; ++j) {
                const LaneFloat s = loadEight(batch[j].samples + i);
                outer = outer + (__builtin_shufflevector(s, s, 0, 0, 1, 1, 4, 4, 5, 5) * pan[j] + guard);
                inner = inner + (__builtin_shufflevector(s, s, 2, 2, 3, 3, 6, 6, 7, 7) * pan[j] + guard);
            }
            storeEight(m + 2 * i, __builtin_shufflevector(outer, inner, 0, 1, 2, 3, 8, 9, 10, 11));
            storeEight(m + 2 * i + kLaneCount, __builtin_shufflevector(outer, inner, 4, 5, 6, 7, 12, 13, 14, 15));
        }
        for (; i < count; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                const float s = batch[j].samples[i];
                mix[i].left = mix[i].left + (s * batch[j].left + kDenormalGuard);
                mix[i].right = mix[i].right + (s * batch[j].right + kDenormalGuard);
            }
        }
    }
}

}  // namespace

}  // namespace ml::LANE_NAMESPACE
