/*
 * Pins the fast sine and arctangent to tabulated values within tolerances, and the exponential,
 * phase and rounding helpers to exact results.
 */
#include "synth/core/synth_math.h"

#include <gtest/gtest.h>

namespace ml {
namespace {

// The tolerance is absolute; 0 demands the exact value.
struct Case { float x; float expected; float tolerance; };

TEST(SynthMathFastSine, MatchesSineWithinItsError) {
    constexpr Case kCases[] = {
        {0.0f, 0.0f, 0.0f},
        {-5.0f, 0.95892f, 1e-5f},
        {10.0f, -0.54402f, 1e-5f},
        {kHalfPi, 0.9999935f, 1e-6f},
        {100.0f, -0.50637f, 1e-4f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(fastSine(c.x), c.expected, c.tolerance);
    }
    // Odd symmetry must hold to the last bit, hence no tolerance.
    EXPECT_EQ(fastSine(-0.5f), -fastSine(0.5f));
    for (float x = -20.0f; x < 20.0f; x += 0.01f) {
        // The allowance grows with the argument: 8e-6 at 0, about 2.8e-5 at ±20. ASSERT stops at
        // the first miss instead of reporting thousands.
        ASSERT_NEAR(fastSine(x), std::sin(x), 8e-6f + 1e-6f * std::fabs(x)) << x;
    }
}

TEST(SynthMathFastArctan, UsesSmallAndLargeForms) {
    constexpr Case kCases[] = {
        {0.0f, 0.0f, 0.0f},
        {0.999999f, 0.785391f, 2e-6f},
        {1.0f, 0.7853946f, 2e-7f},
        {10.0f, 1.4711272f, 2e-7f},
        {-3.0f, -1.2490389f, 2e-7f},
        {1e6f, 1.5707953f, 2e-7f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(fastArctan(c.x), c.expected, c.tolerance);
    }
    EXPECT_EQ(fastArctan(-3.0f), -fastArctan(3.0f));
    // Bounds the jump between the largest float below 1 and 1 itself, where the two forms meet.
    EXPECT_NEAR(fastArctan(std::nextafter(1.0f, 0.0f)), fastArctan(1.0f), 3e-6f);
}

TEST(SynthMathExponentials, AreExactPowersOfTwo) {
    // These three points fit 2^(10(x − 1)): 2^-10, 2^-5, 1.
    EXPECT_EQ(expCurve10(0.0f), 0.0009765625f);
    EXPECT_EQ(expCurve10(0.5f), 0.03125f);
    EXPECT_EQ(expCurve10(1.0f), 1.0f);
    EXPECT_EQ(expCurve11(0.0f), 0x1p-11f);
    EXPECT_EQ(pow2(-3.0f), 0.125f);
    EXPECT_EQ(pow2(0.5f), static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(powXY(9.0f, 0.5f), 3.0f);
}

TEST(SynthMathPhases, QuantiseAsTheUnitsExpect) {
    // A full turn wraps to 0; half a turn is 2^31.
    EXPECT_EQ(valueToPhase(1.0f), 0u);
    EXPECT_EQ(valueToPhase(0.5f), 0x80000000u);
    EXPECT_EQ(valueToPhase(0.25f) & 1u, 0u);
    EXPECT_EQ(phaseFraction(0x80000000u), 0.5f);
    // The top phase must stay below 1, at (2^23 − 1) / 2^23.
    EXPECT_EQ(phaseFraction(0xFFFFFFFFu), 1.0f - 0x1p-23f);
    EXPECT_EQ(noiseStep(0u), 0x3619636Bu);
    // Ties go to the even neighbour, so 2.5 and 1.5 both give 2.
    EXPECT_EQ(roundToInt(2.5f), 2);
    EXPECT_EQ(roundToInt(1.5f), 2);
    EXPECT_EQ(roundToInt(0.5f), 0);
}

}  // namespace
}  // namespace ml
