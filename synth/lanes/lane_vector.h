#pragma once
// The vectors of the lane kernels and the loops they share: lanes bound to
// buffers (unused lanes read silence and write a scratch), eight samples of
// eight lanes at a time through a transpose, stereo jobs two lanes each, and
// the width dispatcher that picks how many vectors a kernel's loop carries.
// Every lane performs the plain unit's operations in the plain unit's order
// (no fused multiply-add): comparisons and selects stand where the plain
// code branches or clamps, with the same outcome for every value, NaN
// included.
//
// This header and the kernel headers built on it are compiled once per
// instruction set, each time inside that set's namespace: lanes_baseline.cpp
// and lanes_avx2.cpp define LANE_NAMESPACE and include kernel_table.h.

#ifndef LANE_NAMESPACE
#error "built only inside an instruction set's lane source (lanes_baseline.cpp, lanes_avx2.cpp)"
#endif

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <cstdint>

#include "synth/core/core_types.h"
#include "synth/lanes/lane_kernels.h"

namespace ml::LANE_NAMESPACE {

using LaneFloat = float __attribute__((vector_size(32)));
using LaneInt = int32_t __attribute__((vector_size(32)));
static_assert(sizeof(LaneFloat) == kLaneCount * sizeof(float));
static_assert(kLaneCount == 8, "gather and scatter spell out eight lanes");

namespace {

using LaneUint = uint32_t __attribute__((vector_size(32)));
using LaneDouble = double __attribute__((vector_size(64)));

// Unused lanes read silence and write into a scratch buffer.
alignas(32) const float kSilence[kMaxBlockLength] = {};

// v in every lane, bit for bit: adding it to zeros would turn −0 (the
// pulse's −gain at gain 0) into +0.
inline LaneFloat splat(float v) noexcept { return LaneFloat{v, v, v, v, v, v, v, v}; }

struct LaneBuffers {
    const float* in[kLaneCount];
    float* out[kLaneCount];
};

template <class Job>
void bindLanes(const Job* jobs, int32_t jobCount, float* scratch, LaneBuffers& lanes) noexcept {
    for (int32_t l = 0; l < kLaneCount; ++l) {
        lanes.in[l] = l < jobCount ? jobs[l].samples : kSilence;
        lanes.out[l] = l < jobCount ? jobs[l].samples : scratch;
    }
}

// Spelled out lane by lane: a loop here makes the compiler build the vector
// through memory, which stalls every sample.
inline LaneFloat gather(const LaneBuffers& lanes, int32_t i) noexcept {
    return LaneFloat{lanes.in[0][i], lanes.in[1][i], lanes.in[2][i], lanes.in[3][i],
                     lanes.in[4][i], lanes.in[5][i], lanes.in[6][i], lanes.in[7][i]};
}

inline void scatter(const LaneBuffers& lanes, int32_t i, LaneFloat y) noexcept {
    lanes.out[0][i] = y[0];
    lanes.out[1][i] = y[1];
    lanes.out[2][i] = y[2];
    lanes.out[3][i] = y[3];
    lanes.out[4][i] = y[4];
    lanes.out[5][i] = y[5];
    lanes.out[6][i] = y[6];
    lanes.out[7][i] = y[7];
}

// An 8 × 8 transpose: rows[l] holds eight consecutive samples of lane l on
// the way in, and sample l of every lane on the way out (and back again).
// In-lane unpacks and shuffles, then swaps of the 128-bit halves.
inline void transpose(LaneFloat rows[kLaneCount]) noexcept {
    LaneFloat t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(rows[k], rows[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(rows[k], rows[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
        rows[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        rows[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Eight floats from any address. With AVX2 one unaligned load as a value:
// copied into an array element, the vector is built in memory in halves and
// read back whole, which stalls.
inline LaneFloat loadEight(const float* p) noexcept {
#if defined(__AVX2__)
    return _mm256_loadu_ps(p);
#else
    LaneFloat v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
#endif
}

inline void storeEight(float* p, LaneFloat v) noexcept {
#if defined(__AVX2__)
    _mm256_storeu_ps(p, v);
#else
    __builtin_memcpy(p, &v, sizeof(v));
#endif
}

// Element `at` of eight lane rows, one to a lane, and back: the ragged end of
// a block, a frame at a time.
inline LaneFloat laneColumn(const float* const* rows, int32_t at) noexcept {
    return LaneFloat{rows[0][at], rows[1][at], rows[2][at], rows[3][at],
                     rows[4][at], rows[5][at], rows[6][at], rows[7][at]};
}

inline void setLaneColumn(float* const* rows, int32_t at, LaneFloat v) noexcept {
    for (int32_t k = 0; k < kLaneCount; ++k) rows[k][at] = v[k];
}

// Samples i..i + 7 of every lane, one vector per sample: eight loads and a
// transpose cost far less than eight gathers of single floats.
inline void gatherEight(const LaneBuffers& lanes, int32_t i, LaneFloat x[kLaneCount]) noexcept {
    for (int32_t l = 0; l < kLaneCount; ++l) x[l] = loadEight(lanes.in[l] + i);
    transpose(x);
}

inline void scatterEight(const LaneBuffers& lanes, int32_t i, LaneFloat y[kLaneCount]) noexcept {
    transpose(y);
    for (int32_t l = 0; l < kLaneCount; ++l) storeEight(lanes.out[l] + i, y[l]);
}

// A 4 × 4 transpose of float pairs: rows[j] holds four consecutive frames
// (left, right) of job j on the way in, and frame j of the four jobs on the
// way out (and back again).
inline void transposePairs(LaneFloat rows[kLaneCount / 2]) noexcept {
    const LaneFloat t0 = __builtin_shufflevector(rows[0], rows[1], 0, 1, 8, 9, 4, 5, 12, 13);
    const LaneFloat t1 = __builtin_shufflevector(rows[0], rows[1], 2, 3, 10, 11, 6, 7, 14, 15);
    const LaneFloat t2 = __builtin_shufflevector(rows[2], rows[3], 0, 1, 8, 9, 4, 5, 12, 13);
    const LaneFloat t3 = __builtin_shufflevector(rows[2], rows[3], 2, 3, 10, 11, 6, 7, 14, 15);
    rows[0] = __builtin_shufflevector(t0, t2, 0, 1, 2, 3, 8, 9, 10, 11);
    rows[1] = __builtin_shufflevector(t1, t3, 0, 1, 2, 3, 8, 9, 10, 11);
    rows[2] = __builtin_shufflevector(t0, t2, 4, 5, 6, 7, 12, 13, 14, 15);
    rows[3] = __builtin_shufflevector(t1, t3, 4, 5, 6, 7, 12, 13, 14, 15);
}

// Runs y = stepA(w, x) for the first WA vectors of lanes and
// y = stepB(w, x) for the WB after them, for every sample in sample order
// for each vector: eight samples at a time through gatherEight and
// scatterEight, the rest one at a time. A lane's input is read before its
// output is written, so a job may filter in place.
template <int WA, int WB, class StepA, class StepB>
inline void forEachSample(const LaneBuffers* lanes, int32_t count, StepA stepA, StepB stepB) noexcept {
    constexpr int W = WA + WB;
    int32_t i = 0;
    for (; i + kLaneCount <= count; i += kLaneCount) {
        LaneFloat v[W][kLaneCount];
        for (int w = 0; w < W; ++w) gatherEight(lanes[w], i, v[w]);
#pragma GCC unroll 8
        for (int32_t k = 0; k < kLaneCount; ++k) {
            for (int w = 0; w < WA; ++w) v[w][k] = stepA(w, v[w][k]);
            for (int w = 0; w < WB; ++w) v[WA + w][k] = stepB(w, v[WA + w][k]);
        }
        for (int w = 0; w < W; ++w) scatterEight(lanes[w], i, v[w]);
    }
    for (; i < count; ++i) {
        for (int w = 0; w < WA; ++w) scatter(lanes[w], i, stepA(w, gather(lanes[w], i)));
        for (int w = 0; w < WB; ++w) scatter(lanes[WA + w], i, stepB(w, gather(lanes[WA + w], i)));
    }
}

template <int W, class Step>
inline void forEachSample(const LaneBuffers* lanes, int32_t count, Step step) noexcept {
    forEachSample<W, 0>(lanes, count, step, step);
}

// Jobs in vector w of a kernel's lanes: those of jobCount left from w × 8 on.
inline int32_t jobsInVector(int32_t jobCount, int w) noexcept {
    const int32_t rest = jobCount - w * kLaneCount;
    return rest < 0 ? 0 : (rest > kLaneCount ? kLaneCount : rest);
}


// std::min(std::max(v, low), high), NaN passing through as there. With AVX2
// one maximum and one minimum instruction, whose rules give exactly that (the
// second operand wins unless the first is strictly beyond it): they take
// less time than a compare and a blend each, and the ladder's clamp lies on
// the chain from one sample to the next.
inline LaneFloat clampToLimit(LaneFloat v, LaneFloat low, LaneFloat high) noexcept {
#if defined(__AVX2__)
    return _mm256_min_ps(high, _mm256_max_ps(low, v));
#else
    v = v < low ? low : v;
    return high < v ? high : v;
#endif
}

constexpr int32_t kStereoJobsPerVector = kLaneCount / 2;

// Where stereo job j sits: its vector, and its left lane there (the right
// one follows).
struct StereoLane {
    int vector;
    int32_t left;
};
inline StereoLane stereoLaneOf(int32_t j) noexcept {
    return {j / kStereoJobsPerVector, 2 * (j % kStereoJobsPerVector)};
}

// Stereo jobs in lanes, four to a vector: lane 2j is job j's left side,
// 2j + 1 its right. Unused lanes read and write the scratch, which holds
// silence on the way in.
template <int W>
struct StereoSides {
    float* side[W][kLaneCount];

    template <class FramesOf>
    void bind(int32_t jobCount, FramesOf framesOf, float* scratch) noexcept {
            for (int w = 0; w < W; ++w) {
            for (int32_t l = 0; l < kLaneCount; ++l) {
                const int32_t j = w * kStereoJobsPerVector + l / 2;
                side[w][l] = j < jobCount ? &framesOf(j)[0].left + (l % 2) : scratch + (l % 2);
            }
        }
    }
};

// Runs y = step(w, x) for every frame of each vector in frame order, x from
// `in` and y into `out` (with kWithLevels, y = step(w, x, e), e the frame of
// `levels`): four frames at a time (each job's four frames in one load, one
// vector per frame after a transpose of float pairs, and back), the rest one
// at a time. A lane's input is read before its output is written, so `out`
// may be `in`.
template <int W, bool kWithLevels, class Step>
inline void forEachStereoFrameOf(const StereoSides<W>& in, const StereoSides<W>& levels, const StereoSides<W>& out,
                                 int32_t count, Step step) noexcept {
    constexpr int32_t kFrames = kLaneCount / 2;
    int32_t i = 0;
    for (; i + kFrames <= count; i += kFrames) {
        LaneFloat v[W][kFrames];
        LaneFloat e[W][kWithLevels ? kFrames : 1];
        for (int w = 0; w < W; ++w) {
            for (int32_t j = 0; j < kStereoJobsPerVector; ++j) v[w][j] = loadEight(in.side[w][2 * j] + 2 * i);
            transposePairs(v[w]);
            if constexpr (kWithLevels) {
                for (int32_t j = 0; j < kStereoJobsPerVector; ++j) e[w][j] = loadEight(levels.side[w][2 * j] + 2 * i);
                transposePairs(e[w]);
            }
        }
#pragma GCC unroll 4
        for (int32_t k = 0; k < kFrames; ++k) {
            for (int w = 0; w < W; ++w) {
                if constexpr (kWithLevels) {
                    v[w][k] = step(w, v[w][k], e[w][k]);
                } else {
                    v[w][k] = step(w, v[w][k]);
                }
            }
        }
        for (int w = 0; w < W; ++w) {
            transposePairs(v[w]);
            for (int32_t j = 0; j < kStereoJobsPerVector; ++j) storeEight(out.side[w][2 * j] + 2 * i, v[w][j]);
        }
    }
    for (; i < count; ++i) {
        for (int w = 0; w < W; ++w) {
            const int32_t at = 2 * i;
            if constexpr (kWithLevels) {
                setLaneColumn(out.side[w], at, step(w, laneColumn(in.side[w], at), laneColumn(levels.side[w], at)));
            } else {
                setLaneColumn(out.side[w], at, step(w, laneColumn(in.side[w], at)));
            }
        }
    }
}

template <int W, class Step>
inline void forEachStereoFrame(const StereoSides<W>& in, const StereoSides<W>& out, int32_t count,
                               Step step) noexcept {
    forEachStereoFrameOf<W, false>(in, in, out, count, step);
}

// Runs kernel.template operator()<W>() for the least W of MinW..MaxW whose
// W vectors of perVector jobs hold jobCount of them (jobCount at most
// MaxW × perVector): the one place where a kernel's job count picks how
// many vectors its loop carries.
template <int MaxW, int MinW = 1, class Kernel>
inline void forWidth(int32_t jobCount, int32_t perVector, Kernel kernel) noexcept {
    if constexpr (MaxW > MinW) {
        if (jobCount > (MaxW - 1) * perVector) {
            kernel.template operator()<MaxW>();
        } else {
            forWidth<MaxW - 1, MinW>(jobCount, perVector, kernel);
        }
    } else {
        kernel.template operator()<MinW>();
    }
}

}  // namespace

}  // namespace ml::LANE_NAMESPACE
