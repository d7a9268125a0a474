#pragma once
// Sample-rate tables for unit tests, computed as the engine computes them at
// init; a rate the tables refuse fails the calling test.
#include <gtest/gtest.h>

#include <cstdint>

#include "synth/core/core_types.h"

namespace ml::test {

inline SampleRateTables tablesAt(int32_t sampleRate) {
    SampleRateTables tables{};
    EXPECT_TRUE(tables.compute(sampleRate));
    return tables;
}

}  // namespace ml::test
