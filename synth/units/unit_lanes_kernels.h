// The lane kernels, included once per instruction set inside its own
// namespace (unit_lanes_baseline.cpp, unit_lanes_avx2.cpp). Each lane repeats
// the plain unit's per-sample steps of filter.cpp and dc_filter.cpp operation
// for operation; comparisons and selects stand where the plain code branches
// or clamps, with the same outcome for every value, NaN included.

#include "synth/core/core_types.h"
#include "synth/units/synth_math.h"
#include "synth/units/unit_lanes.h"

// The vectors never cross a function boundary that another file sees.
#pragma GCC diagnostic ignored "-Wpsabi"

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

inline LaneFloat splat(float v) noexcept { return LaneFloat{} + v; }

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

}  // namespace

void stateVariable(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes;
    bindLanes(jobs, jobCount, scratch, lanes);
    LaneFloat f{}, q{}, low{}, band{};
    LaneInt mode{};
    for (int32_t l = 0; l < jobCount; ++l) {
        const Filter& filter = *jobs[l].filter;
        f[l] = filter.frequency;
        q[l] = filter.damping;
        low[l] = filter.low;
        band[l] = filter.band;
        mode[l] = filter.mode & 7;
    }
    const LaneInt isLow = mode == static_cast<int32_t>(FilterMode::LowPass);
    const LaneInt isBand = mode == static_cast<int32_t>(FilterMode::BandPass);
    const LaneInt isHigh = mode == static_cast<int32_t>(FilterMode::HighPass);
    const LaneInt isNotch = mode == static_cast<int32_t>(FilterMode::Notch);
    const LaneFloat guard = splat(kDenormalGuard);
    for (int32_t i = 0; i < count; ++i) {
        const LaneFloat x = gather(lanes, i) + guard;
        low = low + (band * f - guard);
        LaneFloat high = (x - band * q) - low;
        band = band + high * f;
        low = low + band * f;
        high = (x - band * q) - low;
        band = band + high * f;
        const LaneFloat y = isLow    ? low
                            : isBand  ? band
                            : isHigh  ? high
                            : isNotch ? high + low
                                      : (high + band) + low;
        scatter(lanes, i, y);
    }
    for (int32_t l = 0; l < jobCount; ++l) {
        jobs[l].filter->low = low[l];
        jobs[l].filter->band = band[l];
    }
}

void ladder(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes;
    bindLanes(jobs, jobCount, scratch, lanes);
    LaneFloat p{}, k{}, r{}, a{}, b{}, c{}, d{}, e{};
    LaneInt mode{};
    for (int32_t l = 0; l < jobCount; ++l) {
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
    const LaneInt isLowPass = mode == static_cast<int32_t>(FilterMode::LadderLowPass);
    const LaneFloat guard = splat(kDenormalGuard);
    const LaneFloat limit = splat(kClipLimit);
    const LaneFloat negativeLimit = splat(-kClipLimit);
    const LaneFloat sixth = splat(kSixth);
    for (int32_t i = 0; i < count; ++i) {
        const LaneFloat x = gather(lanes, i);
        for (int pass = 0; pass < 2; ++pass) {
            const LaneFloat u = (x + guard) - e * r;
            const LaneFloat b1 = (u + a) * p + b * k;
            const LaneFloat c1 = (b + b1) * p + c * k;
            const LaneFloat d1 = (c + c1) * p + d * k;
            LaneFloat e1 = (d + d1) * p + e * k;
            // std::min(std::max(e1, −√6), √6), NaN passing through as there.
            e1 = e1 < negativeLimit ? negativeLimit : e1;
            e1 = limit < e1 ? limit : e1;
            const LaneFloat e2 = (e1 - ((e1 * e1) * e1) * sixth) - guard;
            a = x;
            b = b1;
            c = c1;
            d = d1;
            e = e2;
        }
        scatter(lanes, i, isLowPass ? e : x - e);
    }
    for (int32_t l = 0; l < jobCount; ++l) {
        Filter& filter = *jobs[l].filter;
        filter.previousInput = a[l];
        filter.stage[0] = b[l];
        filter.stage[1] = c[l];
        filter.stage[2] = d[l];
        filter.stage[3] = e[l];
    }
}

void dcFilter(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes;
    bindLanes(jobs, jobCount, scratch, lanes);
    LaneFloat px{}, py{};
    for (int32_t l = 0; l < jobCount; ++l) {
        px[l] = jobs[l].filter->x1;
        py[l] = jobs[l].filter->y1;
    }
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    for (int32_t i = 0; i < count; ++i) {
        const LaneFloat x = gather(lanes, i);
        const LaneFloat t = py * r - px;
        const LaneFloat y = ((t + x) + guard) - guard;
        scatter(lanes, i, y);
        px = x;
        py = y;
    }
    for (int32_t l = 0; l < jobCount; ++l) {
        jobs[l].filter->x1 = px[l];
        jobs[l].filter->y1 = py[l];
    }
}

extern const LaneKernels kKernels;
const LaneKernels kKernels = {stateVariable, ladder, dcFilter};

}  // namespace ml::LANE_NAMESPACE
