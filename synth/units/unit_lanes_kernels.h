// The lane kernels, included once per instruction set inside its own
// namespace (unit_lanes_baseline.cpp, unit_lanes_avx2.cpp). Each lane repeats
// the plain unit's per-sample steps of filter.cpp, dc_filter.cpp,
// oscillator.cpp and distortion.cpp operation for operation; comparisons and
// selects stand where the plain code branches or clamps, with the same
// outcome for every value, NaN included.

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "synth/core/core_types.h"
#include "synth/units/synth_math.h"
#include "synth/units/unit_lanes.h"

namespace ml::LANE_NAMESPACE {

using LaneFloat = float __attribute__((vector_size(32)));
using LaneInt = int32_t __attribute__((vector_size(32)));
static_assert(sizeof(LaneFloat) == kLaneCount * sizeof(float));
static_assert(kLaneCount == 8, "gather and scatter spell out eight lanes");

namespace {

constexpr float kSixth = 0.1666666716337204f;  // as in the ladder's soft clip
constexpr float kClipLimit = 2.4494898f;       // √6, the ladder's last-stage guard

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

}  // namespace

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

// Eight state-variable filters in lanes.
struct StateVariableLanes {
    LaneFloat f, q, low, band;
    LaneInt isLow, isBand, isHigh, isNotch;

    void load(const FilterLaneJob* jobs, int32_t n) noexcept {
        f = q = low = band = LaneFloat{};
        LaneInt mode{};
        for (int32_t l = 0; l < n; ++l) {
            const Filter& filter = *jobs[l].filter;
            f[l] = filter.frequency;
            q[l] = filter.damping;
            low[l] = filter.low;
            band[l] = filter.band;
            mode[l] = filter.mode & 7;
        }
        isLow = mode == static_cast<int32_t>(FilterMode::LowPass);
        isBand = mode == static_cast<int32_t>(FilterMode::BandPass);
        isHigh = mode == static_cast<int32_t>(FilterMode::HighPass);
        isNotch = mode == static_cast<int32_t>(FilterMode::Notch);
    }

    LaneFloat step(LaneFloat input) noexcept {
        const LaneFloat guard = splat(kDenormalGuard);
        const LaneFloat x = input + guard;
        LaneFloat lo = low;
        LaneFloat ba = band;
        lo = lo + (ba * f - guard);
        LaneFloat high = (x - ba * q) - lo;
        ba = ba + high * f;
        lo = lo + ba * f;
        high = (x - ba * q) - lo;
        ba = ba + high * f;
        low = lo;
        band = ba;
        return isLow     ? lo
               : isBand  ? ba
               : isHigh  ? high
               : isNotch ? high + lo
                         : (high + ba) + lo;
    }

    void store(const FilterLaneJob* jobs, int32_t n) const noexcept {
        for (int32_t l = 0; l < n; ++l) {
            jobs[l].filter->low = low[l];
            jobs[l].filter->band = band[l];
        }
    }
};

// Eight ladder filters in lanes.
struct LadderLanes {
    LaneFloat p, k, r, a, b, c, d, e;
    LaneInt isLowPass;

    void load(const FilterLaneJob* jobs, int32_t n) noexcept {
        p = k = r = a = b = c = d = e = LaneFloat{};
        LaneInt mode{};
        for (int32_t l = 0; l < n; ++l) {
            const Filter& filter = *jobs[l].filter;
            p[l] = filter.stageGain;
            k[l] = filter.stageFactor;
            r[l] = filter.feedback;
            a[l] = filter.previousInput;
            b[l] = filter.stage[0];
            c[l] = filter.stage[1];
            d[l] = filter.stage[2];
            e[l] = filter.stage[3];
            mode[l] = filter.mode & 7;
        }
        isLowPass = mode == static_cast<int32_t>(FilterMode::LadderLowPass);
    }

    LaneFloat step(LaneFloat x) noexcept {
        const LaneFloat guard = splat(kDenormalGuard);
        const LaneFloat limit = splat(kClipLimit);
        const LaneFloat negativeLimit = splat(-kClipLimit);
        const LaneFloat sixth = splat(kSixth);
        LaneFloat sa = a, sb = b, sc = c, sd = d, se = e;
        for (int pass = 0; pass < 2; ++pass) {
            const LaneFloat u = (x + guard) - se * r;
            const LaneFloat b1 = (u + sa) * p + sb * k;
            const LaneFloat c1 = (sb + b1) * p + sc * k;
            const LaneFloat d1 = (sc + c1) * p + sd * k;
            LaneFloat e1 = (sd + d1) * p + se * k;
            e1 = clampToLimit(e1, negativeLimit, limit);
            const LaneFloat e2 = (e1 - ((e1 * e1) * e1) * sixth) - guard;
            sa = x;
            sb = b1;
            sc = c1;
            sd = d1;
            se = e2;
        }
        a = sa;
        b = sb;
        c = sc;
        d = sd;
        e = se;
        return isLowPass ? se : x - se;
    }

    void store(const FilterLaneJob* jobs, int32_t n) const noexcept {
        for (int32_t l = 0; l < n; ++l) {
            Filter& filter = *jobs[l].filter;
            filter.previousInput = a[l];
            filter.stage[0] = b[l];
            filter.stage[1] = c[l];
            filter.stage[2] = d[l];
            filter.stage[3] = e[l];
        }
    }
};

// The filter kernels run WS vectors of state-variable filters and WL of
// ladders in one loop: every recursion is independent of the others, so the
// processor overlaps them and waits less on each (the ladder's long chain of
// dependent steps alone would leave it idle most of each sample).
template <int WS, int WL>
void filterWide(const FilterLaneJob* svJobs, int32_t svCount, const FilterLaneJob* ladderJobs, int32_t ladderCount,
                int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes[WS + WL];
    StateVariableLanes sv[WS > 0 ? WS : 1];
    LadderLanes ladders[WL > 0 ? WL : 1];
    for (int w = 0; w < WS; ++w) {
        const int32_t n = jobsInVector(svCount, w);
        bindLanes(svJobs + w * kLaneCount, n, scratch, lanes[w]);
        sv[w].load(svJobs + w * kLaneCount, n);
    }
    for (int w = 0; w < WL; ++w) {
        const int32_t n = jobsInVector(ladderCount, w);
        bindLanes(ladderJobs + w * kLaneCount, n, scratch, lanes[WS + w]);
        ladders[w].load(ladderJobs + w * kLaneCount, n);
    }
    forEachSample<WS, WL>(
        lanes, count, [&](int w, LaneFloat x) noexcept { return sv[w].step(x); },
        [&](int w, LaneFloat x) noexcept { return ladders[w].step(x); });
    for (int w = 0; w < WS; ++w) sv[w].store(svJobs + w * kLaneCount, jobsInVector(svCount, w));
    for (int w = 0; w < WL; ++w) ladders[w].store(ladderJobs + w * kLaneCount, jobsInVector(ladderCount, w));
}

template <int WS>
void filtersWithLadders(const FilterLaneJob* svJobs, int32_t svCount, const FilterLaneJob* ladderJobs,
                        int32_t ladderCount, int32_t count) noexcept {
    if (ladderCount > kLaneCount) {
        filterWide<WS, 2>(svJobs, svCount, ladderJobs, ladderCount, count);
    } else if (ladderCount > 0) {
        filterWide<WS, 1>(svJobs, svCount, ladderJobs, ladderCount, count);
    } else if constexpr (WS > 0) {
        filterWide<WS, 0>(svJobs, svCount, ladderJobs, ladderCount, count);
    }
}

void filters(const FilterLaneJob* svJobs, int32_t svCount, const FilterLaneJob* ladderJobs, int32_t ladderCount,
             int32_t count) noexcept {
    if (svCount > kLaneCount) {
        filtersWithLadders<2>(svJobs, svCount, ladderJobs, ladderCount, count);
    } else if (svCount > 0) {
        filtersWithLadders<1>(svJobs, svCount, ladderJobs, ladderCount, count);
    } else {
        filtersWithLadders<0>(svJobs, svCount, ladderJobs, ladderCount, count);
    }
}

// The DC filters run W vectors at once as the filter kernels do: one
// vector's recursion alone leaves the processor waiting most of each sample.
// The voices' amplitude ramps (Voice::applyGain) ride along in the same
// lanes: a gain is a chain of one dependent addition per sample, which one
// voice at a time would wait on; here eight take one vector addition.
template <int W>
void dcFilterWide(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes[W];
    LaneFloat px[W] = {}, py[W] = {}, gain[W] = {}, step[W] = {};
    for (int w = 0; w < W; ++w) {
        const int32_t first = w * kLaneCount;
        const int32_t inVector = jobsInVector(jobCount, w);
        bindLanes(jobs + first, inVector, scratch, lanes[w]);
        for (int32_t l = 0; l < inVector; ++l) {
            const DcLaneJob& job = jobs[first + l];
            px[w][l] = job.filter->x1;
            py[w][l] = job.filter->y1;
            gain[w][l] = *job.gain;
            step[w][l] = job.gainStep;
        }
    }
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    forEachSample<W>(lanes, count, [&](int w, LaneFloat x) noexcept {
        const LaneFloat t = py[w] * r - px[w];
        const LaneFloat y = ((t + x) + guard) - guard;
        px[w] = x;
        py[w] = y;
        // The sample takes the gain before the step is added.
        const LaneFloat s = y * gain[w];
        gain[w] = gain[w] + step[w];
        return s;
    });
    for (int32_t j = 0; j < jobCount; ++j) {
        jobs[j].filter->x1 = px[j / kLaneCount][j % kLaneCount];
        jobs[j].filter->y1 = py[j / kLaneCount][j % kLaneCount];
        *jobs[j].gain = gain[j / kLaneCount][j % kLaneCount];
    }
}

void dcFilter(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    if (jobCount > 3 * kLaneCount) {
        dcFilterWide<4>(jobs, jobCount, count, coefficient);
    } else if (jobCount > 2 * kLaneCount) {
        dcFilterWide<3>(jobs, jobCount, count, coefficient);
    } else if (jobCount > kLaneCount) {
        dcFilterWide<2>(jobs, jobCount, count, coefficient);
    } else {
        dcFilterWide<1>(jobs, jobCount, count, coefficient);
    }
}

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

namespace {

using LaneUint = uint32_t __attribute__((vector_size(32)));
using LaneDouble = double __attribute__((vector_size(64)));

constexpr double kSineC1 = -0.16666;  // the sine polynomial's constants, as doubles
constexpr double kSineC2 = 0.0083143;
constexpr double kSineC3 = -0.00018542;

// float(double(a) × c) and float(c + double(a)), as the plain code rounds them.
inline LaneFloat timesDouble(LaneFloat a, double c) noexcept {
    return __builtin_convertvector(__builtin_convertvector(a, LaneDouble) * c, LaneFloat);
}
inline LaneFloat plusDouble(LaneFloat a, double c) noexcept {
    return __builtin_convertvector(c + __builtin_convertvector(a, LaneDouble), LaneFloat);
}

#if defined(__AVX2__)
// 1 + x²(c1 + x²(c2 + x²·c3)) for four lanes, each step rounded as in
// fastSine: four floats convert to one vector of four doubles and back.
inline __m128 sinePolynomialHalf(__m128 x2) noexcept {
    __m128 t = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(x2), _mm256_set1_pd(kSineC3)));
    t = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_set1_pd(kSineC2), _mm256_cvtps_pd(t)));
    t = _mm_mul_ps(x2, t);
    t = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_set1_pd(kSineC1), _mm256_cvtps_pd(t)));
    t = _mm_mul_ps(x2, t);
    return _mm_add_ps(_mm_set1_ps(1.0f), t);
}

// The two halves of the lanes stay apart all through the polynomial and
// meet again only at the end: with them joined after every step, the
// splits and joins around each conversion cost more than the steps.
inline LaneFloat sinePolynomial(LaneFloat x) noexcept {
    const __m256 x2 = x * x;
    const __m128 low = sinePolynomialHalf(_mm256_castps256_ps128(x2));
    const __m128 high = sinePolynomialHalf(_mm256_extractf128_ps(x2, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}
#else
// 1 + x²(c1 + x²(c2 + x²·c3)), each step rounded as in fastSine.
inline LaneFloat sinePolynomial(LaneFloat x) noexcept {
    const LaneFloat x2 = x * x;
    LaneFloat t = timesDouble(x2, kSineC3);
    t = plusDouble(t, kSineC2);
    t = x2 * t;
    t = plusDouble(t, kSineC1);
    t = x2 * t;
    return 1.0f + t;
}
#endif

// std::trunc for every float. With AVX2 the rounding instruction does just
// that. Otherwise: values of 2^23 and more are whole already (as are
// infinities and NaN); below, the integer conversion truncates and the sign
// is put back, so that −0.5 gives −0 as std::trunc does.
inline LaneFloat truncate(LaneFloat v) noexcept {
#if defined(__AVX2__)
    return _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
    const LaneInt bits = reinterpret_cast<LaneInt>(v);
    const LaneInt magnitudeBits = bits & 0x7FFFFFFF;
    const LaneFloat magnitude = reinterpret_cast<LaneFloat>(magnitudeBits);
    const LaneInt small = magnitude < 0x1p23f;
    const LaneInt whole = small & __builtin_convertvector(v, LaneInt);
    const LaneFloat cut = __builtin_convertvector(whole, LaneFloat);
    const LaneInt cutBits = reinterpret_cast<LaneInt>(cut) | (bits & static_cast<int32_t>(0x80000000u));
    return small ? reinterpret_cast<LaneFloat>(cutBits) : v;
#endif
}

// fastSine's remainder and fold into [−π/2, π/2], lane by lane; fastSine x
// is then y × sinePolynomial(y) of the result y.
inline LaneFloat foldedSineArgument(LaneFloat x) noexcept {
    LaneFloat r = x - kTwoPi * truncate(x / kTwoPi);
    r = r < -kHalfPi ? r + kTwoPi : r;
    return r <= kHalfPi ? r : (r <= kThreeHalfPi ? kPi - r : r - kTwoPi);
}

// sinePolynomial of two vectors at once. With AVX2 their four halves go
// through the polynomial step by step side by side: one half's chain of
// conversions alone keeps the processor waiting on each.
inline void sinePolynomialPair(LaneFloat& x0, LaneFloat& x1) noexcept {
#if defined(__AVX2__)
    const __m256 x0Squared = x0 * x0;
    const __m256 x1Squared = x1 * x1;
    const __m128 q[4] = {_mm256_castps256_ps128(x0Squared), _mm256_extractf128_ps(x0Squared, 1),
                         _mm256_castps256_ps128(x1Squared), _mm256_extractf128_ps(x1Squared, 1)};
    __m128 t[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t[k] = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(q[k]), _mm256_set1_pd(kSineC3)));
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t[k] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_set1_pd(kSineC2), _mm256_cvtps_pd(t[k])));
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t[k] = _mm_mul_ps(q[k], t[k]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t[k] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_set1_pd(kSineC1), _mm256_cvtps_pd(t[k])));
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t[k] = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(q[k], t[k]));
    x0 = _mm256_insertf128_ps(_mm256_castps128_ps256(t[0]), t[1], 1);
    x1 = _mm256_insertf128_ps(_mm256_castps128_ps256(t[2]), t[3], 1);
#else
    x0 = sinePolynomial(x0);
    x1 = sinePolynomial(x1);
#endif
}

// Phases of eight consecutive samples from `phase`.
inline LaneUint phaseRamp(uint32_t phase, uint32_t increment) noexcept {
    const LaneUint steps{0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u};
    return phase + steps * increment;
}

inline LaneFloat phaseFractions(LaneUint phases) noexcept {
    return __builtin_convertvector(reinterpret_cast<LaneInt>(phases >> 9), LaneFloat) * 0x1p-23f;
}

// Runs compute(phases, samples) over count samples in chunks of eight; the
// last chunk is padded, and only its count samples are stored.
template <class Compute>
void forEightSamples(Oscillator& osc, float* buffer, int32_t count, Compute compute) noexcept {
    const uint32_t increment = osc.increment;
    uint32_t phase = osc.phase;
    int32_t i = 0;
    for (; i + kLaneCount <= count; i += kLaneCount) {
        LaneFloat b;
        __builtin_memcpy(&b, buffer + i, sizeof(b));
        const LaneFloat y = compute(phaseRamp(phase, increment), b);
        __builtin_memcpy(buffer + i, &y, sizeof(y));
        phase += increment * static_cast<uint32_t>(kLaneCount);
    }
    if (i < count) {
        const int32_t rest = count - i;
        float padded[kLaneCount] = {};
        for (int32_t k = 0; k < rest; ++k) padded[k] = buffer[i + k];
        LaneFloat b;
        __builtin_memcpy(&b, padded, sizeof(b));
        const LaneFloat y = compute(phaseRamp(phase, increment), b);
        __builtin_memcpy(padded, &y, sizeof(y));
        for (int32_t k = 0; k < rest; ++k) buffer[i + k] = padded[k];
        phase += increment * static_cast<uint32_t>(rest);
    }
    osc.phase = phase;
}

// Runs compute(phases, samples) as forEightSamples does, but sixteen
// samples at a time where it can: computePair(phases0, samples0, phases1,
// samples1) takes two vectors at once and replaces the samples.
template <class ComputePair, class Compute>
void forSixteenSamples(Oscillator& osc, float* buffer, int32_t count, ComputePair computePair,
                       Compute compute) noexcept {
    const uint32_t increment = osc.increment;
    uint32_t phase = osc.phase;
    int32_t i = 0;
    for (; i + 2 * kLaneCount <= count; i += 2 * kLaneCount) {
        LaneFloat b0 = loadEight(buffer + i);
        LaneFloat b1 = loadEight(buffer + i + kLaneCount);
        computePair(phaseRamp(phase, increment), b0,
                    phaseRamp(phase + increment * static_cast<uint32_t>(kLaneCount), increment), b1);
        storeEight(buffer + i, b0);
        storeEight(buffer + i + kLaneCount, b1);
        phase += increment * static_cast<uint32_t>(2 * kLaneCount);
    }
    osc.phase = phase;
    if (i < count) forEightSamples(osc, buffer + i, count - i, compute);
}

}  // namespace

void sine(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const float g = osc.gain;
    const bool ring = (osc.ringFlag & 1) != 0;
    // A quarter cycle ahead, folded at the half cycle by complementing.
    const auto argument = [](LaneUint phases) noexcept {
        LaneUint q = phases + 0x40000000u;
        q ^= 0u - (q >> 31);
        const LaneFloat m = __builtin_convertvector(reinterpret_cast<LaneInt>(q >> 8), LaneFloat) * 0x1p-23f;
        return ((1.0f + m) * kPi) - kThreeHalfPi;
    };
    const auto combine = [g, ring](LaneFloat x, LaneFloat polynomial, LaneFloat b) noexcept {
        const LaneFloat y = (g * x) * polynomial;
        return ring ? b * y : b + y;
    };
    forSixteenSamples(
        osc, buffer, count,
        [&](LaneUint phases0, LaneFloat& b0, LaneUint phases1, LaneFloat& b1) noexcept {
            const LaneFloat x0 = argument(phases0);
            const LaneFloat x1 = argument(phases1);
            LaneFloat p0 = x0, p1 = x1;
            sinePolynomialPair(p0, p1);
            b0 = combine(x0, p0, b0);
            b1 = combine(x1, p1, b1);
        },
        [&](LaneUint phases, LaneFloat b) noexcept {
            const LaneFloat x = argument(phases);
            return combine(x, sinePolynomial(x), b);
        });
}

void phaseMod(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const float g = osc.gain;
    const bool ring = (osc.ringFlag & 1) != 0;
    const auto argument = [](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        return foldedSineArgument(kTwoPi * ((1.0f + p) + (2.0f * b)));
    };
    const auto combine = [g, ring](LaneFloat y, LaneFloat polynomial, LaneFloat b) noexcept {
        const LaneFloat v = g * (y * polynomial);
        return ring ? b * v : v;
    };
    forSixteenSamples(
        osc, buffer, count,
        [&](LaneUint phases0, LaneFloat& b0, LaneUint phases1, LaneFloat& b1) noexcept {
            const LaneFloat y0 = argument(phases0, b0);
            const LaneFloat y1 = argument(phases1, b1);
            LaneFloat p0 = y0, p1 = y1;
            sinePolynomialPair(p0, p1);
            b0 = combine(y0, p0, b0);
            b1 = combine(y1, p1, b1);
        },
        [&](LaneUint phases, LaneFloat b) noexcept {
            const LaneFloat y = argument(phases, b);
            return combine(y, sinePolynomial(y), b);
        });
}

// The band-limited modes pick each sample's formula by its crossing case:
// rising (F3: this sample below the colour), previous sample rising (F1),
// wrapped since the previous sample (F2). Every formula is evaluated in every
// lane and the case selects one; the values are those of the plain loop.
struct Crossing {
    LaneInt rising;          // F3
    LaneInt previousRising;  // F1
    LaneInt wrapped;         // F2
};

inline Crossing crossingOf(LaneUint phases, uint32_t increment, uint32_t colorPhase) noexcept {
    return {phases < colorPhase, (phases - increment) < colorPhase, phases < increment};
}

void pulse(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    const float d = static_cast<float>(increment >> 9) * 0x1p-23f;
    const float c = static_cast<float>(colorPhase >> 9) * 0x1p-23f;
    const float gOverD = g / d;
    const float twoC = 2.0f * c;
    const float rampIn = g + (twoC - 2.0f) * gOverD;
    const float rampOut = (twoC * gOverD) - g;
    // Negated before it is broadcast: the baseline of the Windows cross build
    // otherwise forms the vector as 0 − g, which is +0, not −0, at gain 0.
    const float minusG = -g;
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [=](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        const Crossing k = crossingOf(phases, increment, colorPhase);
        const LaneFloat high = splat(g);
        const LaneFloat low = splat(minusG);
        const LaneFloat case3 = ((2.0f * p) * gOverD) - g;
        const LaneFloat case4 = g + (2.0f * (c - p)) * gOverD;
        const LaneFloat riseCases = k.previousRising ? (k.wrapped ? splat(rampIn) : high) : (k.wrapped ? case3 : high);
        const LaneFloat fallCases = k.previousRising ? (k.wrapped ? low : case4) : (k.wrapped ? splat(rampOut) : low);
        const LaneFloat y = k.rising ? riseCases : fallCases;
        return ring ? b * y : b + y;
    });
}

void triSaw(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    const float d = static_cast<float>(increment >> 9) * 0x1p-23f;
    const float c = static_cast<float>(colorPhase >> 9) * 0x1p-23f;
    const float riseSlope = c == 0.0f ? 0.0f : g / c;
    const float fallSlope = (-g) / (1.0f - c);
    const float inverseD = 1.0f / d;
    const float fallTimesRest = fallSlope * (1.0f - d);
    const float riseTimesRest = riseSlope * (1.0f - d);
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [=](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        const Crossing k = crossingOf(phases, increment, colorPhase);
        const LaneFloat u = p - c;
        const LaneFloat twoU = 2.0f * u;
        const LaneFloat falling = g + fallSlope * (twoU - d);  // cases 0, 6
        const LaneFloat rising = g + riseSlope * (twoU - d);   // cases 1, 5
        const LaneFloat case2 = g - ((fallTimesRest * ((twoU + 1.0f) - d)) + g) * inverseD;
        const LaneFloat t3 = (1.0f + u) - d;
        const LaneFloat case3 = g - ((((t3 * t3) * fallSlope) - ((u * u) * riseSlope)) + g) * inverseD;
        const LaneFloat t4 = u - d;
        const LaneFloat case4 = g + (((u * u) * fallSlope) - ((t4 * t4) * riseSlope)) * inverseD;
        const LaneFloat case7 = g - ((riseTimesRest * ((twoU + 1.0f) - d)) + g) * inverseD;
        const LaneFloat riseCases = k.previousRising ? (k.wrapped ? case7 : rising) : (k.wrapped ? case3 : rising);
        const LaneFloat fallCases = k.previousRising ? (k.wrapped ? falling : case4) : (k.wrapped ? case2 : falling);
        const LaneFloat y = k.rising ? riseCases : fallCases;
        return ring ? b * y : b + y;
    });
}

// The distortion's shapes keep no state from one sample to the next:
// consecutive samples go through one vector. With AVX2 a vector holds eight
// of them; the baseline build works on four at a time, since the compiler
// splits comparisons and selects of eight-float vectors into single floats
// there.

namespace {

#if defined(__AVX2__)
constexpr int32_t kShapeWidth = 8;
#else
constexpr int32_t kShapeWidth = 4;
#endif
using ShapeFloat = float __attribute__((vector_size(kShapeWidth * 4)));
using ShapeInt = int32_t __attribute__((vector_size(kShapeWidth * 4)));
using ShapeDouble = double __attribute__((vector_size(kShapeWidth * 8)));
static_assert(kLaneCount % kShapeWidth == 0);

inline ShapeFloat splatShape(float v) noexcept { return ShapeFloat{} + v; }  // constants only: −0 would become +0

inline ShapeFloat loadShape(const float* p) noexcept {
    ShapeFloat v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline void storeShape(float* p, ShapeFloat v) noexcept { __builtin_memcpy(p, &v, sizeof(v)); }

// float(double(a) × c), float(c + double(a)) and float(double(a) − c).
inline ShapeFloat shapeTimesDouble(ShapeFloat a, double c) noexcept {
    return __builtin_convertvector(__builtin_convertvector(a, ShapeDouble) * c, ShapeFloat);
}
inline ShapeFloat shapePlusDouble(ShapeFloat a, double c) noexcept {
    return __builtin_convertvector(c + __builtin_convertvector(a, ShapeDouble), ShapeFloat);
}
inline ShapeFloat shapeMinusDouble(ShapeFloat a, double c) noexcept {
    return __builtin_convertvector(__builtin_convertvector(a, ShapeDouble) - c, ShapeFloat);
}

// std::min(std::max(v, low), high), NaN passing through as there.
inline ShapeFloat clampShape(ShapeFloat v, float low, float high) noexcept {
#if defined(__AVX2__)
    return clampToLimit(v, splatShape(low), splatShape(high));
#else
    v = v < low ? splatShape(low) : v;
    return high < v ? splatShape(high) : v;
#endif
}

// Runs y = shape(x) over count samples, a vector at a time; the last
// vector is padded with zeros, and only its count samples are stored.
template <class Shape>
void forEachVectorOf(float* buffer, int32_t count, Shape shape) noexcept {
    int32_t i = 0;
    for (; i + kShapeWidth <= count; i += kShapeWidth) storeShape(buffer + i, shape(loadShape(buffer + i)));
    if (i < count) {
        const int32_t rest = count - i;
        float padded[kShapeWidth] = {};
        for (int32_t k = 0; k < rest; ++k) padded[k] = buffer[i + k];
        storeShape(padded, shape(loadShape(padded)));
        for (int32_t k = 0; k < rest; ++k) buffer[i + k] = padded[k];
    }
}

// fastArctan, lane by lane: both forms are evaluated in every lane and one
// division serves whichever form the lane takes (the small form's whole
// quotient, the large form's q / den).
inline ShapeFloat fastArctan(ShapeFloat x) noexcept {
    const ShapeInt bits = reinterpret_cast<ShapeInt>(x);
    const ShapeFloat a = reinterpret_cast<ShapeFloat>(bits & 0x7FFFFFFF);
    const ShapeFloat s = bits < 0 ? splatShape(-1.0f) : splatShape(1.0f);
    const ShapeFloat a2 = a * a;
    const ShapeInt small = a < 1.0f;
    ShapeFloat smallNum = shapeTimesDouble(a2, 0.43157974);
    smallNum = smallNum + 1.0f;
    ShapeFloat smallDen = shapeTimesDouble(a2, 0.05831938);
    smallDen = shapePlusDouble(smallDen, 0.76443945);
    smallDen = a2 * smallDen;
    smallDen = smallDen + 1.0f;
    const ShapeFloat largeNum = shapeMinusDouble(-a2, 0.431597974);
    const ShapeFloat q = a * largeNum;
    ShapeFloat largeDen = shapePlusDouble(a2, 0.76443945);
    largeDen = a2 * largeDen;
    largeDen = shapePlusDouble(largeDen, 0.05831938);
    const ShapeFloat quotient = (small ? (s * a) * smallNum : q) / (small ? smallDen : largeDen);
    return small ? quotient : s * shapePlusDouble(quotient, 1.5707963267948966);
}

}  // namespace

void arcTan(const Distortion& distortion, float* buffer, int32_t count) noexcept {
    const float drive = distortion.drive;
    const float bias = distortion.bias;
    const float level = distortion.level;
    forEachVectorOf(buffer, count, [=](ShapeFloat x) noexcept { return fastArctan(x * drive + bias) * level; });
}

void clip(const Distortion& distortion, float* buffer, int32_t count) noexcept {
    const float drive = distortion.drive;
    const float bias = distortion.bias;
    const float level = distortion.level;
    forEachVectorOf(buffer, count,
                    [=](ShapeFloat x) noexcept { return clampShape(x * drive + bias, -1.0f, 1.0f) * level; });
}

// The quantised value times the step is formed in float: it is exact up to
// ±32767, and every product beyond rounds to a float beyond too (32768 and
// up are floats), so the clamp gives the plain loop's 64-bit result.
void bitCrush(const Distortion& distortion, float* buffer, int32_t count) noexcept {
    const float scale = distortion.crushScale;
    const float step = static_cast<float>(distortion.crushStep);
    const int32_t mask = distortion.crushMask;
    const float peak = static_cast<float>(kCrushPeak);
    forEachVectorOf(buffer, count, [=](ShapeFloat x) noexcept {
        ShapeFloat t = x * scale;
        t = t == t ? t : ShapeFloat{};  // a NaN input comes out as the mask alone
        t = clampShape(t, -kCrushInputLimit, kCrushInputLimit);
        const ShapeFloat rounded = (t + kCrushRoundMagic) - kCrushRoundMagic;
        const ShapeFloat v = clampShape(rounded * step, -peak, peak);
        const ShapeInt flipped = __builtin_convertvector(v, ShapeInt) ^ mask;
        return __builtin_convertvector(flipped, ShapeFloat) * kCrushUnit;
    });
}

template <int W>
void dcFilterStereoWide(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    // Lane 2j is job j's left side, lane 2j + 1 its right; both step through
    // the interleaved frames two floats at a time.
    constexpr int32_t kPerVector = kLaneCount / 2;
    alignas(32) float scratch[2 * kMaxBlockLength];
    float* side[W][kLaneCount];
    LaneFloat px[W] = {}, py[W] = {};
    for (int w = 0; w < W; ++w) {
        for (int32_t l = 0; l < kLaneCount; ++l) {
            const int32_t j = w * kPerVector + l / 2;
            side[w][l] = j < jobCount ? &jobs[j].frames[0].left + (l % 2) : scratch + (l % 2);
        }
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        const DcFilter& filter = *jobs[j].filter;
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
        px[w][l] = filter.x1;
        py[w][l] = filter.y1;
        px[w][l + 1] = filter.x1Right;
        py[w][l + 1] = filter.y1Right;
    }
    // Silence for the unused lanes.
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = 0.0f;
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    const auto step = [&](int w, LaneFloat x) noexcept {
        const LaneFloat t = py[w] * r - px[w];
        const LaneFloat y = ((t + x) + guard) - guard;
        px[w] = x;
        py[w] = y;
        return y;
    };
    // Four frames at a time: each job's four frames in one load, turned into
    // one vector per frame by a transpose of float pairs (and back).
    constexpr int32_t kFrames = kLaneCount / 2;
    int32_t i = 0;
    for (; i + kFrames <= count; i += kFrames) {
        LaneFloat v[W][kFrames];
        for (int w = 0; w < W; ++w) {
            for (int32_t j = 0; j < kPerVector; ++j) v[w][j] = loadEight(side[w][2 * j] + 2 * i);
            transposePairs(v[w]);
        }
#pragma GCC unroll 4
        for (int32_t k = 0; k < kFrames; ++k) {
            for (int w = 0; w < W; ++w) v[w][k] = step(w, v[w][k]);
        }
        for (int w = 0; w < W; ++w) {
            transposePairs(v[w]);
            for (int32_t j = 0; j < kPerVector; ++j) storeEight(side[w][2 * j] + 2 * i, v[w][j]);
        }
    }
    for (; i < count; ++i) {
        for (int w = 0; w < W; ++w) {
            float* const* s = side[w];
            const int32_t at = 2 * i;
            setLaneColumn(s, at, step(w, laneColumn(s, at)));
        }
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        DcFilter& filter = *jobs[j].filter;
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
        filter.x1 = px[w][l];
        filter.y1 = py[w][l];
        filter.x1Right = px[w][l + 1];
        filter.y1Right = py[w][l + 1];
    }
}

void dcFilterStereo(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    constexpr int32_t kPerVector = kLaneCount / 2;
    if (jobCount > 3 * kPerVector) {
        dcFilterStereoWide<4>(jobs, jobCount, count, coefficient);
    } else if (jobCount > 2 * kPerVector) {
        dcFilterStereoWide<3>(jobs, jobCount, count, coefficient);
    } else if (jobCount > kPerVector) {
        dcFilterStereoWide<2>(jobs, jobCount, count, coefficient);
    } else {
        dcFilterStereoWide<1>(jobs, jobCount, count, coefficient);
    }
}

void noise(Oscillator* const* oscillators, float* const* buffers, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes;
    LaneUint seed{};
    LaneFloat f{}, q{}, g{}, low{}, band{};
    LaneInt ring{};
    for (int32_t l = 0; l < kLaneCount; ++l) {
        lanes.out[l] = l < jobCount ? buffers[l] : scratch;
        lanes.in[l] = lanes.out[l];
        if (l >= jobCount) continue;
        const Oscillator& osc = *oscillators[l];
        seed[l] = osc.noiseSeed;
        f[l] = osc.noiseFrequency;
        q[l] = osc.noiseDamping;
        g[l] = osc.gain;
        low[l] = osc.noiseLow;
        band[l] = osc.noiseBand;
        ring[l] = (osc.ringFlag & 1) != 0 ? -1 : 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        seed = seed * kNoiseMul + kNoiseAdd;
        const LaneFloat n = __builtin_convertvector(reinterpret_cast<LaneInt>(seed >> 9), LaneFloat) * 0x1p-22f - 1.0f;
        low = low + band * f;
        const LaneFloat high = (n - band * q) - low;
        band = band + high * f;
        const LaneFloat y = (((high + low) * q) + band) * g;
        const LaneFloat b = gather(lanes, i);
        scatter(lanes, i, ring ? b * y : b + y);
    }
    for (int32_t l = 0; l < jobCount; ++l) {
        Oscillator& osc = *oscillators[l];
        osc.noiseSeed = seed[l];
        osc.noiseLow = low[l];
        osc.noiseBand = band[l];
    }
}

namespace {

// Stereo jobs in lanes, four to a vector: lane 2j is job j's left side,
// 2j + 1 its right. Unused lanes read and write the scratch, which holds
// silence on the way in.
template <int W>
struct StereoSides {
    float* side[W][kLaneCount];

    template <class FramesOf>
    void bind(int32_t jobCount, FramesOf framesOf, float* scratch) noexcept {
        constexpr int32_t kPerVector = kLaneCount / 2;
        for (int w = 0; w < W; ++w) {
            for (int32_t l = 0; l < kLaneCount; ++l) {
                const int32_t j = w * kPerVector + l / 2;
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
    constexpr int32_t kPerVector = kLaneCount / 2;
    constexpr int32_t kFrames = kLaneCount / 2;
    int32_t i = 0;
    for (; i + kFrames <= count; i += kFrames) {
        LaneFloat v[W][kFrames];
        LaneFloat e[W][kWithLevels ? kFrames : 1];
        for (int w = 0; w < W; ++w) {
            for (int32_t j = 0; j < kPerVector; ++j) v[w][j] = loadEight(in.side[w][2 * j] + 2 * i);
            transposePairs(v[w]);
            if constexpr (kWithLevels) {
                for (int32_t j = 0; j < kPerVector; ++j) e[w][j] = loadEight(levels.side[w][2 * j] + 2 * i);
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
            for (int32_t j = 0; j < kPerVector; ++j) storeEight(out.side[w][2 * j] + 2 * i, v[w][j]);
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

}  // namespace

// The bass boosts' biquads, W vectors at once: the feedback through y[n-1]
// is four dependent operations per sample, which one vector alone would
// spend waiting.
template <int W>
void bassBoostWide(const BassBoostLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    constexpr int32_t kPerVector = kLaneCount / 2;
    alignas(32) float scratch[2 * kMaxBlockLength];
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = 0.0f;
    StereoSides<W> sides;
    sides.bind(jobCount, [jobs](int32_t j) noexcept { return jobs[j].frames; }, scratch);
    LaneFloat b0[W] = {}, b1[W] = {}, b2[W] = {}, a1[W] = {}, a2[W] = {};
    LaneFloat x1[W] = {}, x2[W] = {}, y1[W] = {}, y2[W] = {};
    for (int32_t j = 0; j < jobCount; ++j) {
        const BassBoost& boost = *jobs[j].boost;
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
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
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
        for (int32_t side = 0; side < 2; ++side) {
            boost.x1[side] = x1[w][l + side];
            boost.x2[side] = x2[w][l + side];
            boost.y1[side] = y1[w][l + side];
            boost.y2[side] = y2[w][l + side];
        }
    }
}

void bassBoost(const BassBoostLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    constexpr int32_t kPerVector = kLaneCount / 2;
    if (jobCount > 3 * kPerVector) {
        bassBoostWide<4>(jobs, jobCount, count);
    } else if (jobCount > 2 * kPerVector) {
        bassBoostWide<3>(jobs, jobCount, count);
    } else if (jobCount > kPerVector) {
        bassBoostWide<2>(jobs, jobCount, count);
    } else {
        bassBoostWide<1>(jobs, jobCount, count);
    }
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
    constexpr int32_t kPerVector = kLaneCount / 2;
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
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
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
        const int w = j / kPerVector;
        const int32_t l = 2 * (j % kPerVector);
        c.gainLeft = gain[w][l];
        c.gainRight = gain[w][l + 1];
        if ((c.modeBits & kCompressorRms) != 0) continue;
        c.envLeft = env[w][l];
        if ((c.modeBits & kCompressorIndependent) != 0) c.envRight = env[w][l + 1];
    }
}

void compressor(const CompressorLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    constexpr int32_t kPerVector = kLaneCount / 2;
    if (jobCount > 3 * kPerVector) {
        compressorWide<4>(jobs, jobCount, count);
    } else if (jobCount > 2 * kPerVector) {
        compressorWide<3>(jobs, jobCount, count);
    } else if (jobCount > kPerVector) {
        compressorWide<2>(jobs, jobCount, count);
    } else {
        compressorWide<1>(jobs, jobCount, count);
    }
}

extern const LaneKernels kKernels;
const LaneKernels kKernels = {filters,  dcFilter,  panIntoMix, sine, phaseMod, pulse,      triSaw, noise,
                              dcFilterStereo, arcTan, clip,   bitCrush, bassBoost, compressor};

}  // namespace ml::LANE_NAMESPACE
