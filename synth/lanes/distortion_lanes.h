#pragma once
// The voice distortions' stateless shapes, a vector of consecutive samples
// at a time (distortion.cpp's renderMono).

#include "synth/core/synth_math.h"
#include "synth/lanes/lane_vector.h"
#include "synth/units/distortion.h"

namespace ml::LANE_NAMESPACE {

namespace {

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
    ShapeFloat smallNum = shapeTimesDouble(a2, kArctanSmallNumerator);
    smallNum = smallNum + 1.0f;
    ShapeFloat smallDen = shapeTimesDouble(a2, kArctanSquareTerm);
    smallDen = shapePlusDouble(smallDen, kArctanLinearTerm);
    smallDen = a2 * smallDen;
    smallDen = smallDen + 1.0f;
    const ShapeFloat largeNum = shapeMinusDouble(-a2, kArctanLargeNumerator);
    const ShapeFloat q = a * largeNum;
    ShapeFloat largeDen = shapePlusDouble(a2, kArctanLinearTerm);
    largeDen = a2 * largeDen;
    largeDen = shapePlusDouble(largeDen, kArctanSquareTerm);
    const ShapeFloat quotient = (small ? (s * a) * smallNum : q) / (small ? smallDen : largeDen);
    return small ? quotient : s * shapePlusDouble(quotient, kHalfPiDouble);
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

}  // namespace

}  // namespace ml::LANE_NAMESPACE
