// The lane kernels, included once per instruction set inside its own
// namespace (unit_lanes_baseline.cpp, unit_lanes_avx2.cpp). Each lane repeats
// the plain unit's per-sample steps of filter.cpp and dc_filter.cpp operation
// for operation; comparisons and selects stand where the plain code branches
// or clamps, with the same outcome for every value, NaN included.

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

// The filter kernels run W vectors of lanes at once: their recursions are
// independent, so the processor overlaps them and waits less on each.
template <int W>
void stateVariableWide(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes[W];
    LaneFloat f[W] = {}, q[W] = {}, low[W] = {}, band[W] = {};
    LaneInt isLow[W], isBand[W], isHigh[W], isNotch[W];
    for (int w = 0; w < W; ++w) {
        const int32_t first = w * kLaneCount;
        const int32_t inVector = jobCount - first < 0 ? 0 : (jobCount - first > kLaneCount ? kLaneCount : jobCount - first);
        bindLanes(jobs + first, inVector, scratch, lanes[w]);
        LaneInt mode{};
        for (int32_t l = 0; l < inVector; ++l) {
            const Filter& filter = *jobs[first + l].filter;
            f[w][l] = filter.frequency;
            q[w][l] = filter.damping;
            low[w][l] = filter.low;
            band[w][l] = filter.band;
            mode[l] = filter.mode & 7;
        }
        isLow[w] = mode == static_cast<int32_t>(FilterMode::LowPass);
        isBand[w] = mode == static_cast<int32_t>(FilterMode::BandPass);
        isHigh[w] = mode == static_cast<int32_t>(FilterMode::HighPass);
        isNotch[w] = mode == static_cast<int32_t>(FilterMode::Notch);
    }
    const LaneFloat guard = splat(kDenormalGuard);
    for (int32_t i = 0; i < count; ++i) {
        for (int w = 0; w < W; ++w) {
            const LaneFloat x = gather(lanes[w], i) + guard;
            LaneFloat lo = low[w];
            LaneFloat ba = band[w];
            lo = lo + (ba * f[w] - guard);
            LaneFloat high = (x - ba * q[w]) - lo;
            ba = ba + high * f[w];
            lo = lo + ba * f[w];
            high = (x - ba * q[w]) - lo;
            ba = ba + high * f[w];
            const LaneFloat y = isLow[w]    ? lo
                                : isBand[w]  ? ba
                                : isHigh[w]  ? high
                                : isNotch[w] ? high + lo
                                             : (high + ba) + lo;
            scatter(lanes[w], i, y);
            low[w] = lo;
            band[w] = ba;
        }
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        jobs[j].filter->low = low[j / kLaneCount][j % kLaneCount];
        jobs[j].filter->band = band[j / kLaneCount][j % kLaneCount];
    }
}

template <int W>
void ladderWide(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes[W];
    LaneFloat p[W] = {}, k[W] = {}, r[W] = {}, a[W] = {}, b[W] = {}, c[W] = {}, d[W] = {}, e[W] = {};
    LaneInt isLowPass[W];
    for (int w = 0; w < W; ++w) {
        const int32_t first = w * kLaneCount;
        const int32_t inVector = jobCount - first < 0 ? 0 : (jobCount - first > kLaneCount ? kLaneCount : jobCount - first);
        bindLanes(jobs + first, inVector, scratch, lanes[w]);
        LaneInt mode{};
        for (int32_t l = 0; l < inVector; ++l) {
            const Filter& filter = *jobs[first + l].filter;
            p[w][l] = filter.stageGain;
            k[w][l] = filter.stageFactor;
            r[w][l] = filter.feedback;
            a[w][l] = filter.previousInput;
            b[w][l] = filter.stage[0];
            c[w][l] = filter.stage[1];
            d[w][l] = filter.stage[2];
            e[w][l] = filter.stage[3];
            mode[l] = filter.mode & 7;
        }
        isLowPass[w] = mode == static_cast<int32_t>(FilterMode::LadderLowPass);
    }
    const LaneFloat guard = splat(kDenormalGuard);
    const LaneFloat limit = splat(kClipLimit);
    const LaneFloat negativeLimit = splat(-kClipLimit);
    const LaneFloat sixth = splat(kSixth);
    for (int32_t i = 0; i < count; ++i) {
        for (int w = 0; w < W; ++w) {
            const LaneFloat x = gather(lanes[w], i);
            LaneFloat sa = a[w], sb = b[w], sc = c[w], sd = d[w], se = e[w];
            for (int pass = 0; pass < 2; ++pass) {
                const LaneFloat u = (x + guard) - se * r[w];
                const LaneFloat b1 = (u + sa) * p[w] + sb * k[w];
                const LaneFloat c1 = (sb + b1) * p[w] + sc * k[w];
                const LaneFloat d1 = (sc + c1) * p[w] + sd * k[w];
                LaneFloat e1 = (sd + d1) * p[w] + se * k[w];
                // std::min(std::max(e1, −√6), √6), NaN passing through as there.
                e1 = e1 < negativeLimit ? negativeLimit : e1;
                e1 = limit < e1 ? limit : e1;
                const LaneFloat e2 = (e1 - ((e1 * e1) * e1) * sixth) - guard;
                sa = x;
                sb = b1;
                sc = c1;
                sd = d1;
                se = e2;
            }
            scatter(lanes[w], i, isLowPass[w] ? se : x - se);
            a[w] = sa;
            b[w] = sb;
            c[w] = sc;
            d[w] = sd;
            e[w] = se;
        }
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        Filter& filter = *jobs[j].filter;
        const int w = j / kLaneCount;
        const int32_t l = j % kLaneCount;
        filter.previousInput = a[w][l];
        filter.stage[0] = b[w][l];
        filter.stage[1] = c[w][l];
        filter.stage[2] = d[w][l];
        filter.stage[3] = e[w][l];
    }
}

void stateVariable(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    if (jobCount > kLaneCount) {
        stateVariableWide<2>(jobs, jobCount, count);
    } else {
        stateVariableWide<1>(jobs, jobCount, count);
    }
}

void ladder(const FilterLaneJob* jobs, int32_t jobCount, int32_t count) noexcept {
    if (jobCount > kLaneCount) {
        ladderWide<2>(jobs, jobCount, count);
    } else {
        ladderWide<1>(jobs, jobCount, count);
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

// 1 + x²(c1 + x²(c2 + x²·c3)), each step rounded as in sinePolynomial.
inline LaneFloat sinePolynomial(LaneFloat x) noexcept {
    const LaneFloat x2 = x * x;
    LaneFloat t = timesDouble(x2, kSineC3);
    t = plusDouble(t, kSineC2);
    t = x2 * t;
    t = plusDouble(t, kSineC1);
    t = x2 * t;
    return 1.0f + t;
}

// std::trunc for every float: values of 2^23 and more are whole already (as
// are infinities and NaN); below, the integer conversion truncates and the
// sign is put back, so that −0.5 gives −0 as std::trunc does.
inline LaneFloat truncate(LaneFloat v) noexcept {
    const LaneInt bits = reinterpret_cast<LaneInt>(v);
    const LaneInt magnitudeBits = bits & 0x7FFFFFFF;
    const LaneFloat magnitude = reinterpret_cast<LaneFloat>(magnitudeBits);
    const LaneInt small = magnitude < 0x1p23f;
    const LaneInt whole = small & __builtin_convertvector(v, LaneInt);
    const LaneFloat cut = __builtin_convertvector(whole, LaneFloat);
    const LaneInt cutBits = reinterpret_cast<LaneInt>(cut) | (bits & static_cast<int32_t>(0x80000000u));
    return small ? reinterpret_cast<LaneFloat>(cutBits) : v;
}

// fastSine, lane by lane.
inline LaneFloat fastSine(LaneFloat x) noexcept {
    LaneFloat r = x - kTwoPi * truncate(x / kTwoPi);
    r = r < -kHalfPi ? r + kTwoPi : r;
    const LaneFloat y = r <= kHalfPi ? r : (r <= kThreeHalfPi ? kPi - r : r - kTwoPi);
    return y * sinePolynomial(y);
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

}  // namespace

void sine(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const float g = osc.gain;
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [g, ring](LaneUint phases, LaneFloat b) noexcept {
        // A quarter cycle ahead, folded at the half cycle by complementing.
        LaneUint q = phases + 0x40000000u;
        q ^= 0u - (q >> 31);
        const LaneFloat m = __builtin_convertvector(reinterpret_cast<LaneInt>(q >> 8), LaneFloat) * 0x1p-23f;
        const LaneFloat x = ((1.0f + m) * kPi) - kThreeHalfPi;
        const LaneFloat y = (g * x) * sinePolynomial(x);
        return ring ? b * y : b + y;
    });
}

void phaseMod(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const float g = osc.gain;
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [g, ring](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        const LaneFloat y = g * fastSine(kTwoPi * ((1.0f + p) + (2.0f * b)));
        return ring ? b * y : y;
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
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [=](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        const Crossing k = crossingOf(phases, increment, colorPhase);
        const LaneFloat high = splat(g);
        const LaneFloat low = splat(-g);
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

void dcFilterStereo(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    // Lane 2j is job j's left side, lane 2j + 1 its right; both step through
    // the interleaved frames two floats at a time.
    alignas(32) float scratch[2 * kMaxBlockLength];
    float* side[kLaneCount];
    LaneFloat px{}, py{};
    for (int32_t l = 0; l < kLaneCount; ++l) {
        const int32_t j = l / 2;
        side[l] = j < jobCount ? &jobs[j].frames[0].left + (l % 2) : scratch + (l % 2);
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        const DcFilter& filter = *jobs[j].filter;
        px[2 * j] = filter.x1;
        py[2 * j] = filter.y1;
        px[2 * j + 1] = filter.x1Right;
        py[2 * j + 1] = filter.y1Right;
    }
    // Silence for the unused lanes.
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = 0.0f;
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    for (int32_t i = 0; i < 2 * count; i += 2) {
        const LaneFloat x{side[0][i], side[1][i], side[2][i], side[3][i],
                          side[4][i], side[5][i], side[6][i], side[7][i]};
        const LaneFloat t = py * r - px;
        const LaneFloat y = ((t + x) + guard) - guard;
        side[0][i] = y[0];
        side[1][i] = y[1];
        side[2][i] = y[2];
        side[3][i] = y[3];
        side[4][i] = y[4];
        side[5][i] = y[5];
        side[6][i] = y[6];
        side[7][i] = y[7];
        px = x;
        py = y;
    }
    for (int32_t j = 0; j < jobCount; ++j) {
        DcFilter& filter = *jobs[j].filter;
        filter.x1 = px[2 * j];
        filter.y1 = py[2 * j];
        filter.x1Right = px[2 * j + 1];
        filter.y1Right = py[2 * j + 1];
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

extern const LaneKernels kKernels;
const LaneKernels kKernels = {stateVariable, ladder, dcFilter, sine, phaseMod, pulse, triSaw, noise, dcFilterStereo};

}  // namespace ml::LANE_NAMESPACE
