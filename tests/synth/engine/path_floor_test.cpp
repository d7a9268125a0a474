// The export's floor chooses, block by block, between the pipeline and the
// calling thread alone from the clock: here a clock that moves on by what
// each block costs on the path it took, as a machine with a given load
// would.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "synth/engine/block_pipeline.h"

namespace ml {
namespace {

struct PathRun {
    bool alone;
    int64_t blocks;
};

// ns per block of the given work on each path, from block `from` on.
struct Load {
    int64_t from;
    int64_t aloneNs;
    int64_t sharedNs;
};

constexpr int64_t kSwitchNs = 300000;  // a drain and the state's move

std::vector<PathRun> simulate(int64_t blocks, std::initializer_list<Load> loads) {
    PathFloor floor;
    std::vector<PathRun> runs;
    int64_t now = 0;
    bool alone = false;
    for (int64_t b = 0; b < blocks; ++b) {
        const Load* load = loads.begin();
        for (const Load& l : loads) {
            if (b >= l.from) load = &l;
        }
        const bool choice = floor.chooseAlone(now, PathFloor::kBlockWork + 40);
        if (choice != alone || runs.empty()) {
            if (!runs.empty()) {
                now += kSwitchNs;
                floor.switched(now);
            }
            runs.push_back({choice, 0});
            alone = choice;
        }
        ++runs.back().blocks;
        now += alone ? load->aloneNs : load->sharedNs;
    }
    return runs;
}

int64_t blocksAlone(const std::vector<PathRun>& runs, size_t from = 0) {
    int64_t n = 0;
    for (size_t i = from; i < runs.size(); ++i) n += runs[i].alone ? runs[i].blocks : 0;
    return n;
}

TEST(PathFloor, APipelineThatLosesGoesAloneForLongerEachTime) {
    // Twice as slow as one thread: after the first figure alone (20 ms),
    // runs of 1024, 2048, ... blocks alone, each after one timed stretch
    // shared: the ring's fill and 40 ms.
    constexpr int64_t kSharedNs = 100000;
    const std::vector<PathRun> runs = simulate(200000, {{0, 50000, kSharedNs}});
    ASSERT_GE(runs.size(), 8u);
    EXPECT_FALSE(runs[0].alone);
    EXPECT_EQ(runs[1].blocks, PathFloor::kTimedAloneNs / 50000);
    int64_t expected = PathFloor::kMinAloneRun;
    for (size_t i = 3; i < runs.size() - 1; i += 2) {
        ASSERT_TRUE(runs[i].alone);
        EXPECT_EQ(runs[i].blocks, expected) << "run " << i;
        expected = expected * 2 < PathFloor::kMaxAloneRun ? expected * 2 : PathFloor::kMaxAloneRun;
        EXPECT_EQ(runs[i - 1].blocks, PathFloor::kFillBlocks + PathFloor::kTimedNs / kSharedNs) << "run " << i - 1;
    }
    EXPECT_GT(blocksAlone(runs), 200000 * 97 / 100);
}

TEST(PathFloor, APipelineThatWinsClearlyStays) {
    // Three times as fast: the first figure alone is the only run alone.
    const std::vector<PathRun> runs = simulate(200000, {{0, 50000, 16000}});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[1].alone);
    EXPECT_FALSE(runs[2].alone);
}

TEST(PathFloor, APipelineThatWinsNarrowlyTakesTheFigureAfreshLessAndLessOften) {
    // A third faster: no loss (the pipeline stays), but runs alone of 20 ms
    // now and then, further and further apart.
    const std::vector<PathRun> runs = simulate(300000, {{0, 50000, 37500}});
    ASSERT_GE(runs.size(), 8u);
    for (size_t i = 1; i < runs.size(); i += 2) {
        ASSERT_TRUE(runs[i].alone);
        EXPECT_EQ(runs[i].blocks, PathFloor::kTimedAloneNs / 50000) << "run " << i;
    }
    // Up to the longest gap.
    for (size_t i = 4; i < runs.size() - 1; i += 2) {
        if (runs[i - 2].blocks < PathFloor::kMaxProbeEvery) {
            EXPECT_GT(runs[i].blocks, runs[i - 2].blocks) << "run " << i;
        }
        EXPECT_GE(runs[i].blocks, runs[i - 2].blocks) << "run " << i;
    }
    EXPECT_LT(blocksAlone(runs), 300000 * 5 / 100);
}

TEST(PathFloor, AClosePipelineIsNoLoss) {
    // A twentieth slower: within what the figures can tell apart.
    const std::vector<PathRun> runs = simulate(100000, {{0, 50000, 52500}});
    EXPECT_LT(blocksAlone(runs), 100000 * 5 / 100);
}

TEST(PathFloor, FollowsALoadThatComesAndGoes) {
    // Quiet, then the pipeline loses for a while, then quiet again.
    const std::vector<PathRun> runs = simulate(300000, {{0, 50000, 16000}, {100000, 60000, 120000}, {200000, 50000, 16000}});
    int64_t b = 0;
    int64_t aloneQuiet1 = 0, aloneLoaded = 0, aloneQuiet2 = 0;
    for (const PathRun& run : runs) {
        for (int64_t k = 0; k < run.blocks; ++k, ++b) {
            if (!run.alone) continue;
            (b < 100000 ? aloneQuiet1 : b < 200000 ? aloneLoaded : aloneQuiet2) += 1;
        }
    }
    EXPECT_LT(aloneQuiet1, 1000);
    EXPECT_GT(aloneLoaded, 90000);
    // Back to the pipeline within the run alone that was going when the load ended.
    EXPECT_LT(aloneQuiet2, PathFloor::kMaxAloneRun / 2);
}

}  // namespace
}  // namespace ml
