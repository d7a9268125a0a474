#include "tools/play_watch.h"

#include <gtest/gtest.h>

namespace ml {
namespace {

// The device moves in steps of about 46 ms: none of that is time without
// sound. A still stretch longer than the gap time counts whole, once; one
// still open when playback ends counts too; one as long as the stall time
// is a stall.
TEST(PlayWatch, StillStretchesCountAsGapsAndTheLongestAsAStall) {
    PlayWatch watch(0.25, 10.0, 0.0);
    double t = 0.0;
    int64_t position = 0;
    for (int i = 0; i < 100; ++i, t += 0.01) {
        if (i % 5 == 0) position += 8192;
        watch.update(t, position);
    }
    EXPECT_EQ(watch.gaps(), 0u);
    EXPECT_FALSE(watch.stalled());

    const double pausedAt = t;
    for (; t < pausedAt + 3.0; t += 0.01) watch.update(t, position);
    EXPECT_EQ(watch.gaps(), 0u) << "an open stretch is counted when it closes";
    watch.update(t, position + 8192);
    EXPECT_EQ(watch.gaps(), 1u);
    EXPECT_NEAR(watch.gapSeconds(), 3.0, 0.1);  // counted from the last step before it

    const double lostAt = t;
    for (; t < lostAt + 9.9; t += 0.01) watch.update(t, position + 8192);
    EXPECT_FALSE(watch.stalled());
    watch.update(lostAt + 10.0, position + 8192);
    EXPECT_TRUE(watch.stalled());
    watch.finish(lostAt + 10.0);
    EXPECT_EQ(watch.gaps(), 2u);
    EXPECT_NEAR(watch.gapSeconds(), 13.0, 0.1);
}

}  // namespace
}  // namespace ml
