/*
 * Pins the values that compute derives from a sample rate at two rates, then the rounding and the
 * rejected rates of blockLengthFor, and shows that a failed compute changes nothing it can see.
 */
#include "synth/core/core_types.h"

#include <gtest/gtest.h>

namespace ml {
namespace {

TEST(SampleRateTables, ValuesAt44100And48000) {
    SampleRateTables t{};
    ASSERT_TRUE(t.compute(44100));
    EXPECT_EQ(t.blockLength, 128);
    EXPECT_EQ(t.blockLengthInverse, 0.0078125f);
    EXPECT_EQ(t.rateScale, 1.0f);
    EXPECT_EQ(t.pitchScale, 12740060.0f);
    EXPECT_EQ(t.boostSin, 0.021369751542806625f);
    EXPECT_EQ(t.boostCos, 0.9997716546058655f);
    EXPECT_EQ(t.dcCoefficient, 0.9971428513526917f);

    ASSERT_TRUE(t.compute(48000));
    EXPECT_EQ(t.blockLength, 140);
    EXPECT_FLOAT_EQ(t.blockLengthInverse, 0.007142857f);
    // This is 44100/48000, so the scale is 1 at 44100 Hz and falls as the rate rises.
    EXPECT_EQ(t.rateScale, 0.91875f);
    EXPECT_EQ(t.pitchScale, 11704930.0f);
    EXPECT_FLOAT_EQ(t.dcCoefficient, 0.997375f);
}

TEST(SampleRateTables, BlockLengthRoundsTiesToEven) {
    struct Case { int32_t rate; int32_t length; };
    constexpr Case kCases[] = {
        {44100, 128}, {22050, 64}, {88200, 256}, {48000, 140}, {32000, 93}, {96000, 279},
        {96600, 0}, {192000, 0}, {0, 0}, {-44100, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(blockLengthFor(c.rate), c.length);
    }
    // The 7 is a marker no rate here yields; it must survive the refused rate.
    SampleRateTables t{};
    t.blockLength = 7;
    EXPECT_FALSE(t.compute(192000));
    EXPECT_EQ(t.blockLength, 7);
}

}  // namespace
}  // namespace ml
