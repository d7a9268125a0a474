#pragma once
// Oscillators eight samples at a time (the phases of consecutive samples in
// the lanes) and noise oscillators one per lane: oscillator.cpp's formulas.

#include "synth/core/synth_math.h"
#include "synth/lanes/lane_vector.h"
#include "synth/units/oscillator.h"

namespace ml::LANE_NAMESPACE {

namespace {

namespace {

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
        LaneUint q = phases + kQuarterCycle;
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

// The band-limited modes (oscillator.h): every interval's mean is evaluated
// in every lane, and the three crossing flags select one, as the plain loop's
// switch does.
struct CrossingLanes {
    LaneInt thisRising;
    LaneInt previousRising;
    LaneInt wrapped;
};

inline CrossingLanes crossingLanes(LaneUint phases, uint32_t increment, uint32_t colorPhase) noexcept {
    return {phases < colorPhase, (phases - increment) < colorPhase, phases < increment};
}

void pulse(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const PulseMeans mean = PulseMeans::of(osc);
    const float g = mean.g;
    // Negated before it is broadcast: the baseline of the Windows cross build
    // otherwise forms the vector as 0 − g, which is +0, not −0, at gain 0.
    const float minusG = -g;
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [=](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat p = phaseFractions(phases);
        const CrossingLanes k = crossingLanes(phases, increment, colorPhase);
        const LaneFloat high = splat(g);
        const LaneFloat low = splat(minusG);
        const LaneFloat wrapIntoHigh = mean.wrapIntoHigh(p);
        const LaneFloat overEdge = mean.overEdge(p);
        const LaneFloat rising = k.previousRising ? (k.wrapped ? splat(mean.rampIn) : high)
                                                  : (k.wrapped ? wrapIntoHigh : high);
        const LaneFloat falling = k.previousRising ? (k.wrapped ? low : overEdge)
                                                   : (k.wrapped ? splat(mean.rampOut) : low);
        const LaneFloat y = k.thisRising ? rising : falling;
        return ring ? b * y : b + y;
    });
}

void triSaw(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const TriSawMeans mean = TriSawMeans::of(osc);
    const bool ring = (osc.ringFlag & 1) != 0;
    forEightSamples(osc, buffer, count, [=](LaneUint phases, LaneFloat b) noexcept {
        const LaneFloat u = phaseFractions(phases) - mean.c;
        const CrossingLanes k = crossingLanes(phases, increment, colorPhase);
        const LaneFloat withinFalling = mean.withinFalling(u);
        const LaneFloat withinRising = mean.withinRising(u);
        const LaneFloat wrapAndWholeRise = mean.wrapAndWholeRise(u);
        const LaneFloat wrapIntoRise = mean.wrapIntoRise(u);
        const LaneFloat overPeak = mean.overPeak(u);
        const LaneFloat peakAndWholeFall = mean.peakAndWholeFall(u);
        const LaneFloat rising = k.previousRising ? (k.wrapped ? peakAndWholeFall : withinRising)
                                                  : (k.wrapped ? wrapIntoRise : withinRising);
        const LaneFloat falling = k.previousRising ? (k.wrapped ? withinFalling : overPeak)
                                                   : (k.wrapped ? wrapAndWholeRise : withinFalling);
        const LaneFloat y = k.thisRising ? rising : falling;
        return ring ? b * y : b + y;
    });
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

}  // namespace

}  // namespace ml::LANE_NAMESPACE
