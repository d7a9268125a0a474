// The correctly rounded functions: hard cases where rounding the C library's
// double result gives the wrong float, ties and range ends, and a wide sample
// of the engine's arguments against quad precision. The same suite runs in
// the Windows build, where it shows the routines agree there too; the
// exhaustive check is tests/synth/core/exact_math_sweep.cpp.

#include "synth/core/exact_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "support/quad_reference.h"

namespace ml {
namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

struct Case {
    const char* what;
    float got;
    float expected;
};

TEST(ExactMath, HardCasesAndRangeEnds) {
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        // 2^x = 0x1.f58d61000000010e...p-1, a hair above the middle of two
        // floats: the double result lands on the middle and rounds down.
        {"exp2 just above a midpoint", exactExp2(-0x1.e7526ep-6f), 0x1.f58d62p-1f},
        // Rounded wrongly by the C libraries as well.
        {"exp2 near a midpoint", exactExp2(0x1.853a6ep-9f), 0x1.00870ap+0f},
        {"atan near a midpoint", exactAtan(0x1.1ad646p-4f), 0x1.1a6386p-4f},
        // 0x1.fffff0ffffffffba...p-1: just below the middle.
        {"exp2 just below a midpoint", exactExp2(-0x1.5a3f34p-21f), 0x1.fffffp-1f},
        {"exp2 of a whole number is exact", exactExp2(-10.0f), 0.0009765625f},
        {"exp2 at the top overflows", exactExp2(128.0f), inf},
        {"exp2 below the largest finite", exactExp2(0x1.fffffep6f), static_cast<float>(exp2q(0x1.fffffep6))},
        {"exp2 into the subnormals", exactExp2(-149.5f), floatOf(1)},
        {"exp2 under half the least subnormal", exactExp2(-150.0f), 0.0f},
        {"exp of 0", exactExp(0.0f), 1.0f},
        {"cos of 0", exactCos(0.0), 1.0f},
        {"cos near a zero keeps its digits", exactCos(1.5707964f), -0x1.777a5cp-25f},
        {"sin of the bass boost angle at 44100 Hz", exactSin(6.2831854820251465 * 150.0 / 44100.0),
         static_cast<float>(sinq(static_cast<QuadFloat>(6.2831854820251465 * 150.0 / 44100.0)))},
        {"atan is odd", exactAtan(-3.0f), -exactAtan(3.0f)},
        {"atan of infinity", exactAtan(inf), 1.5707963705062866f},
        // (1 + 2^-12)² = 1 + 2^-11 + 2^-24 lies exactly between two floats:
        // ties to even.
        {"pow square on a tie", exactPow(1.0f + 0x1p-12f, 2.0f), 1.0f + 0x1p-11f},
        // (1 + 2^-8)³ = 1 + 3·2^-8 + 3·2^-16 + 2^-24: a tie as well.
        {"pow cube on a tie", exactPow(1.0f + 0x1p-8f, 3.0f), 1.0f + 3.0f * 0x1p-8f + 3.0f * 0x1p-16f},
        {"pow to 0", exactPow(0.3f, 0.0f), 1.0f},
        {"pow of 1", exactPow(1.0f, 1234.5f), 1.0f},
        {"pow underflows to 0", exactPow(0.95f, 1.0e6f), 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(bitsOf(c.got), bitsOf(c.expected)) << c.what << ": " << c.got;
    EXPECT_TRUE(std::isnan(exactExp2(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(exactPow(-2.0f, 0.5f)));
}

// Every step-th float from `low` to `high` (one sign, |low| < |high|); steps
// that are no power of two reach every binade and mantissa pattern.
void expectCorrectlyRounded(const char* name, float low, float high, uint32_t step,
                            const std::function<float(float)>& ours, const std::function<QuadFloat(float)>& exact) {
    int wrong = 0;
    const uint32_t first = bitsOf(low);
    const uint32_t last = bitsOf(high);
    for (uint32_t u = first; u < last; u += step) {
        const float x = floatOf(u);
        const float expected = static_cast<float>(exact(x));
        const float got = ours(x);
        if (bitsOf(got) != bitsOf(expected) && ++wrong <= 5)
            ADD_FAILURE() << name << "(" << x << "): " << got << ", correctly rounded " << expected;
    }
    EXPECT_EQ(wrong, 0) << name;
}

TEST(ExactMath, WideSampleAgainstQuadPrecision) {
    expectCorrectlyRounded("exp2", 0.0f, 128.0f, 9973, exactExp2, [](float x) { return exp2q(x); });
    expectCorrectlyRounded("exp2", -0.0f, -126.0f, 9973, exactExp2, [](float x) { return exp2q(x); });
    expectCorrectlyRounded("exp", -0x1p-12f, -4.0f, 4999, exactExp, [](float x) { return expq(x); });
    expectCorrectlyRounded(
        "cos", 0x1p-10f, 8.0f, 4999, [](float x) { return exactCos(x); }, [](float x) { return cosq(x); });
    expectCorrectlyRounded("atan", 0x1p-4f, 0x1p7f, 4999, exactAtan, [](float x) { return atanq(x); });
    expectCorrectlyRounded(
        "pow", 0x1p-4f, 0x1p13f, 9973, [](float e) { return exactPow(0.9663846f, e); },
        [](float e) { return powq(0.9663846f, e); });
    for (const float ratio : {2.0f / 31.0f, 10.0f / 11.0f, 11.0f / 10.0f, 24.0f / 2.0f}) {
        expectCorrectlyRounded(
            "pow", 0x1p-24f, 1.0f, 49999, [&](float b) { return exactPow(b, ratio); },
            [&](float b) { return powq(b, ratio); });
    }
}

}  // namespace
}  // namespace ml
