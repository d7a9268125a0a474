#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Numeric helpers shared by every sound unit and effect. All arithmetic is
// 32-bit float rounded to nearest; where a constant is held as a double, each
// operation that touches it is done in double and rounded to float at once, so
// the results are the same on every build.

#include <cmath>
#include <cstdint>

#include "synth/core/exact_math.h"

namespace ml {

constexpr float kTwoPi = 6.2831854820251465f;         // 2π as a 32-bit float
constexpr float kHalfPi = 1.5707963705062866f;        // π/2 as a 32-bit float
constexpr float kPi = 3.1415927410125732f;            // π as a 32-bit float
constexpr float kThreeHalfPi = 4.71238899230957f;     // 3π/2 as a 32-bit float
constexpr float kDenormalGuard = 0x1p-18f;            // added to recursive filter inputs

// Shared linear congruential noise step (oscillator noise, LFO random wave).
constexpr uint32_t kNoiseMul = 0x0BB38435u;
constexpr uint32_t kNoiseAdd = 0x3619636Bu;
inline uint32_t noiseStep(uint32_t s) noexcept { return s * kNoiseMul + kNoiseAdd; }

// Parameter units (0..128) to 0..1: 1/128.
constexpr float kParamScale = 0.0078125f;

// Phases: 2^32 per cycle.
constexpr uint32_t kHalfCycle = 0x80000000u;
constexpr uint32_t kQuarterCycle = 0x40000000u;

// Fraction of a cycle from the top 23 bits of a phase: a float in [0, 1).
inline float phaseFraction(uint32_t phase) noexcept {
    return static_cast<float>(phase >> 9) * 0x1p-23f;
}

// A value in [0, 1] as a phase: round(v × 2^31) × 2 modulo 2^32 (v = 1 gives 0).
inline uint32_t valueToPhase(float v) noexcept {
    const long long half = std::llrint(v * 2147483648.0f);
    return static_cast<uint32_t>(static_cast<unsigned long long>(half) * 2u);
}

// The sine polynomial 1 + x²(c1 + x²(c2 + x²·c3)), whose constants are
// doubles: each step that touches one is done in double and rounded to float
// at once. x × sinePolynomial(x) approximates sin x on [−π/2, π/2]. The
// oscillators and their lanes use the same constants.
constexpr double kSineC1 = -0.16666;
constexpr double kSineC2 = 0.0083143;
constexpr double kSineC3 = -0.00018542;

inline float sinePolynomial(float x) noexcept {
    const float x2 = x * x;
    float t = static_cast<float>(static_cast<double>(x2) * kSineC3);
    t = static_cast<float>(kSineC2 + static_cast<double>(t));
    t = x2 * t;
    t = static_cast<float>(kSineC1 + static_cast<double>(t));
    t = x2 * t;
    return 1.0f + t;
}

// Approximately sin x, for per-sample use: folds into [−π/2, π/2] and
// applies the sine polynomial.
inline float fastSine(float x) noexcept {
    float r = x - kTwoPi * std::trunc(x / kTwoPi);
    if (r < -kHalfPi) r = r + kTwoPi;
    float y;
    if (r <= kHalfPi) {
        y = r;
    } else if (r <= kThreeHalfPi) {
        y = kPi - r;
    } else {
        y = r - kTwoPi;
    }
    return y * sinePolynomial(y);
}

// The arctangent's rational forms, constants as doubles (the distortion and
// its lanes share them). The large form deliberately uses 0.431597974, not
// the small form's 0.43157974: the two meet at 1 within 3e-6.
constexpr double kArctanSmallNumerator = 0.43157974;
constexpr double kArctanLargeNumerator = 0.431597974;
constexpr double kArctanSquareTerm = 0.05831938;
constexpr double kArctanLinearTerm = 0.76443945;
constexpr double kHalfPiDouble = 1.5707963267948966;

// Approximately atan x, in (−π/2, π/2).
inline float fastArctan(float x) noexcept {
    const float a = std::fabs(x);
    const float s = std::signbit(x) ? -1.0f : 1.0f;
    const float a2 = a * a;
    if (a < 1.0f) {
        float num = static_cast<float>(kArctanSmallNumerator * static_cast<double>(a2));
        num = num + 1.0f;
        float den = static_cast<float>(kArctanSquareTerm * static_cast<double>(a2));
        den = static_cast<float>(static_cast<double>(den) + kArctanLinearTerm);
        den = a2 * den;
        den = den + 1.0f;
        return ((s * a) * num) / den;
    }
    const float num = static_cast<float>(static_cast<double>(-a2) - kArctanLargeNumerator);
    const float q = a * num;
    float den = static_cast<float>(static_cast<double>(a2) + kArctanLinearTerm);
    den = a2 * den;
    den = static_cast<float>(static_cast<double>(den) + kArctanSquareTerm);
    const float r = static_cast<float>(static_cast<double>(q / den) + kHalfPiDouble);
    return s * r;
}

// Exponentials: exact to float precision (correctly rounded, the same on every
// platform). They run when parameters are applied, never per sample.
inline float pow2(float x) noexcept { return exactExp2(x); }
inline float expCurve10(float v) noexcept { return pow2(10.0f * (v - 1.0f)); }
inline float expCurve11(float v) noexcept { return pow2(11.0f * (v - 1.0f)); }
inline float powXY(float base, float exponent) noexcept {
    return exactPow(base, exponent);
}

// Float to integer, nearest with ties to even (the default rounding mode).
inline int32_t roundToInt(float x) noexcept { return static_cast<int32_t>(std::lrint(x)); }

}  // namespace ml
