#pragma once
// Sample-rate tables at 44100 Hz, the rate every benchmark measures at.
#include "synth/core/core_types.h"

namespace ml::bench {

inline SampleRateTables tables44k() {
    SampleRateTables tables{};
    tables.compute(44100);
    return tables;
}

}  // namespace ml::bench
