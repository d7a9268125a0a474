// The underflow watch that stands in for the floating-point flags where a
// target has none (the reverb drops its tail on underflow): hand-derived
// cases at the edges, and on x86-64 a sweep against the processor's own flag.

#include "synth/core/underflow_watch.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>

namespace ml {
namespace {

struct Case {
    const char* what;
    float a;
    float b;
    bool underflows;
};

TEST(UnderflowWatch, EdgesOfTheSubnormalRange) {
    const Case cases[] = {
        {"a normal product", 0.5f, 0.25f, false},
        {"an exact subnormal product", 0x1p-63f, 0x1p-64f, false},
        {"an inexact subnormal product", 0x1.000002p-63f, 0x1p-64f, true},
        {"exactly the least normal", 0x1p-63f, 0x1p-63f, false},
        // 2^-126 - 2^-150: below the least normal with 24 bits, the tie
        // rounds up to it in the subnormal range: inexact and tiny.
        {"a tie just below the least normal", 0x1.fffffep-1f, 0x1p-126f, true},
        // 2^-126 (1 - 2^-46) rounds to the least normal with 24 bits: not
        // tiny after rounding, though inexact.
        {"just below the least normal, rounding up to it", 0x1.000002p0f, 0x1.fffffcp-127f, false},
        {"below half the least subnormal: rounds to zero", 0x1p-76f, 0x1p-75f, true},
        {"exactly zero", 0.0f, 0x1p-100f, false},
        {"a negative inexact subnormal product", -0x1.000002p-63f, 0x1p-64f, true},
        {"an inexact normal product", 0x1.000002p0f, 0x1.000002p0f, false},
        {"overflow is not underflow", 0x1p100f, 0x1p100f, false},
    };
    for (const Case& c : cases) {
        const volatile float a = c.a;
        const volatile float b = c.b;
        const float r = a * b;
        EXPECT_EQ(productUnderflows(c.a, c.b, r), c.underflows) << c.what;
    }
}

#if defined(__x86_64__) && defined(FE_UNDERFLOW)
// Out of line, so that the product stays between the clearing and the
// testing of the flag.
[[gnu::noinline]] float flaggedProduct(float a, float b, bool& flag) {
    std::feclearexcept(FE_ALL_EXCEPT);
    const volatile float r = a * b;
    flag = std::fetestexcept(FE_UNDERFLOW) != 0;
    return r;
}

// The watch describes what the x86-64 processor reports; products whose
// exponents meet anywhere near the subnormal range.
TEST(UnderflowWatch, AgreesWithTheProcessorsFlag) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-80, -40);
    std::uniform_int_distribution<int> ulps(-3, 3);
    int32_t tiny = 0;
    for (int32_t i = 0; i < 400000; ++i) {
        const int ea = exponent(random);
        const int eb = -126 - ea + std::uniform_int_distribution<int>(-26, 3)(random);
        float a = std::ldexp(mantissa(random), ea);
        float b = std::ldexp(mantissa(random), eb);
        if ((i & 3) == 0) {
            // Near the least normal: a × b = 2^-126 within a few units.
            b = std::nextafter(0x1p-126f / a, (ulps(random) > 0) ? 1.0f : 0.0f);
        }
        if ((i & 1) != 0) a = -a;
        bool flag = false;
        const float r = flaggedProduct(a, b, flag);
        ASSERT_EQ(productUnderflows(a, b, r), flag) << std::hexfloat << a << " × " << b << " = " << r;
        tiny += flag ? 1 : 0;
    }
    EXPECT_GT(tiny, 100000) << "the sweep stays away from the edge it is meant to try";
}
#endif

}  // namespace
}  // namespace ml
